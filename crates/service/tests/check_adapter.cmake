cmake_minimum_required(VERSION 3.25)
# Runs the adapter's cases and checks the verdict the runner gives each one,
# then checks that a compile-fail descriptor is refused before anything runs.
#   cmake -DEXE=... -DREFUSING_EXE=... -DWORK_DIR=... -P check_adapter.cmake
set(report ${WORK_DIR}/smoke_adapter_cases.json)
execute_process(COMMAND ${EXE} --gtest_output=json:${report}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(status EQUAL 0)
  message(FATAL_ERROR "the cases include failing tests, yet the runner exited with 0:\n${out}")
endif()

# name | verdict | text the failure message (or the report, for a skip) holds
set(cases
  "passes|pass|"
  "ignored|skip|ignored: waiting on the carrier"
  "no_run|skip|not run: the test is marked no-run"
  "must_fail|pass|"
  "must_fail_with|pass|"
  "must_fail_with_other_message|fail|the test failed with an unexpected message"
  "must_fail_but_passes|fail|the test passed but was expected to fail"
  "nonzero_status|fail|the test returned a termination value with a non-zero status code (3) which indicates a failure"
  "overflow|fail|the test ended with an exception: version counter overflow"
  "assertion|fail|assertion `left == right` failed\n  left: 1\n right: 2\n  at crates/service/tests/adapter_cases.cpp:13:")

file(READ ${report} json)
string(JSON suite GET "${json}" testsuites 0)
list(LENGTH cases count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET cases ${i} case)
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 name)
  list(GET case 1 verdict)
  list(LENGTH case fields)
  set(text "")
  if(fields GREATER 2)
    list(GET case 2 text)
    string(REPLACE "\\n" "\n" text "${text}")
  endif()
  string(JSON test GET "${suite}" testsuite ${i})
  string(JSON found_name GET "${test}" name)
  string(JSON result GET "${test}" result)
  string(JSON failures ERROR_VARIABLE no_failures GET "${test}" failures)
  if(NOT found_name STREQUAL name)
    message(FATAL_ERROR "case ${i}: expected ${name}, found ${found_name}")
  endif()
  if(verdict STREQUAL "skip")
    string(FIND "${out}" "${text}" at)
    if(NOT result STREQUAL "SKIPPED" OR at EQUAL -1)
      message(FATAL_ERROR "${name}: expected a skip saying '${text}', result ${result}")
    endif()
  elseif(verdict STREQUAL "pass")
    if(NOT result STREQUAL "COMPLETED" OR NOT failures MATCHES "NOTFOUND$")
      message(FATAL_ERROR "${name}: expected a pass, result ${result}, failures ${failures}")
    endif()
  else()
    string(JSON message GET "${test}" failures 0 failure)
    string(FIND "${message}" "${text}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${name}: expected a failure holding\n${text}\nfound\n${message}")
    endif()
  endif()
  message(STATUS "${name}: ${verdict} as expected")
endforeach()

execute_process(COMMAND ${REFUSING_EXE} RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(FIND "${err}" "test compile_fail is marked compile-fail, which this runner cannot check" at)
if(NOT status EQUAL 2 OR at EQUAL -1 OR out MATCHES "RUN")
  message(FATAL_ERROR "compile-fail was not refused: status ${status}\n${out}\n${err}")
endif()
message(STATUS "compile_fail: refused at start-up")
