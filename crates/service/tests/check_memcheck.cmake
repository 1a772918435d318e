cmake_minimum_required(VERSION 3.25)
# Runs EXE under valgrind's memcheck and passes when valgrind reports no error
# and every heap block freed, and EXE exits with EXPECTED_STATUS.
#   cmake -DVALGRIND=... -DEXE=... -DEXPECTED_STATUS=0 -P check_memcheck.cmake
execute_process(
  COMMAND ${VALGRIND} --tool=memcheck --leak-check=full --show-leak-kinds=all
          --errors-for-leak-kinds=all --error-exitcode=99 ${EXE}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL EXPECTED_STATUS)
  message(FATAL_ERROR "exit status ${status}, expected ${EXPECTED_STATUS} (99: valgrind found errors)\n${out}\n${err}")
endif()
if(NOT err MATCHES "ERROR SUMMARY: 0 errors" OR NOT err MATCHES "All heap blocks were freed")
  message(FATAL_ERROR "valgrind reported errors or blocks in use at exit:\n${err}")
endif()
string(REGEX MATCH "total heap usage: [^\n]*" usage "${err}")
message(STATUS "memcheck clean, exit status ${status}; ${usage}")
