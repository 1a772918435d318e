cmake_minimum_required(VERSION 3.25)
# Runs a faulty variant of api_smoke_tests and passes only when it exits
# non-zero, each test the fault touches failed with its exact message, and
# every other test still ran and passed.
#   cmake -DEXE=... -DFAILS=name@line:column=message;... -DPASSES=name;... -P check_variant.cmake
# In a message, \n stands for a line break.
execute_process(COMMAND ${EXE} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(status EQUAL 0)
  message(FATAL_ERROR "the faulty variant exited with 0:\n${out}")
endif()
foreach(entry IN LISTS FAILS)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} name_at)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${entry}" ${from} -1 expected)
  string(REPLACE "\\n" "\n" expected "${expected}")
  string(REPLACE "@" ";" name_at "${name_at}")
  list(GET name_at 0 name)
  list(GET name_at 1 position)
  string(REPLACE ":" ";" line_column "${position}")
  list(GET line_column 0 line)
  # The message is the whole failure text, between GoogleTest's failure line
  # and the position line the adapter adds, both at the assertion's place.
  set(source "crates/service/tests/api_smoke_tests.cpp")
  string(FIND "${out}" "${source}:${line}: Failure\nFailed\n${expected}\n  at ${source}:${position}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${name}: no failure at ${position} with the message\n${expected}\nin\n${out}")
  endif()
  if(NOT out MATCHES "\\[  FAILED  \\] api_smoke_tests\\.${name} \\(")
    message(FATAL_ERROR "${name} was not reported failed:\n${out}")
  endif()
endforeach()
foreach(name IN LISTS PASSES)
  if(NOT out MATCHES "\\[       OK \\] api_smoke_tests\\.${name} \\(")
    message(FATAL_ERROR "${name}, which the fault does not touch, did not pass:\n${out}")
  endif()
endforeach()
message(STATUS "exit status ${status}; the expected failures and passes seen")
