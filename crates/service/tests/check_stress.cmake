cmake_minimum_required(VERSION 3.25)
# The stress mode: a run of the faulty variant exits 1 with its first failure
# and the counts, and a malformed plan is refused with status 2.
#   cmake -DEXE=api_smoke_tests -DFAULTY_EXE=api_smoke_tests_always_stale -P check_stress.cmake
execute_process(COMMAND ${FAULTY_EXE} --smoke_stress=2x3
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
set(want "first failure: api_smoke_tests_recipient_snapshot: assertion failed: !snap.stale\n"
         "stress (2 threads x 3 rounds): 12 passed, 6 failed\n")
string(CONCAT want ${want})
if(NOT status EQUAL 1 OR NOT out STREQUAL want)
  message(FATAL_ERROR "the faulty variant under stress gave status ${status}:\n${out}")
endif()

set(usage "api_smoke_tests: --smoke_stress takes THREADSxROUNDS, as 4x100\n")
foreach(plan -1x5 5x-1 0x5 5x0 4x x4 4 4x5x6 " 4x5" "4x5 " +4x5 4y5 0x10x 100001x1 1x100001
             4294967297x1 abc "")
  execute_process(COMMAND ${EXE} "--smoke_stress=${plan}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 2 OR NOT err STREQUAL usage OR NOT out STREQUAL "")
    message(FATAL_ERROR "--smoke_stress='${plan}': status ${status}\n${out}${err}")
  endif()
endforeach()

execute_process(COMMAND ${EXE} --smoke_stress=1x1 RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(NOT status EQUAL 0 OR NOT out STREQUAL "stress (1 threads x 1 rounds): 3 passed, 0 failed\n")
  message(FATAL_ERROR "--smoke_stress=1x1: status ${status}\n${out}")
endif()
message(STATUS "the stress mode's exit status and its refusals as expected")
