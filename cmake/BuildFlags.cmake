# The one place for warning, language and sanitizer flags. Every target of the
# project links service_build_flags (privately, so nothing leaks into an
# installed consumer).
set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

# "address,undefined", "thread", or empty.
set(SERVICE_SANITIZE "" CACHE STRING "Sanitizers to build every target with")

add_library(service_build_flags INTERFACE)
target_compile_options(service_build_flags INTERFACE
  -Wall -Wextra -Wpedantic -Werror
  # Source positions (assertions, std::source_location) relative to the repository root.
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)

if(SERVICE_SANITIZE)
  target_compile_options(service_build_flags INTERFACE
    -fsanitize=${SERVICE_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(service_build_flags INTERFACE -fsanitize=${SERVICE_SANITIZE})
  # Asio's handler invocation uses std::atomic_thread_fence, which GCC warns
  # ThreadSanitizer does not model; the scheduler's own mutexes order what
  # the handlers see, so the warning says nothing about this code.
  if(SERVICE_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(service_build_flags INTERFACE -Wno-tsan)
  endif()
endif()

# Coverage instrumentation for libFuzzer in every target; the fuzz targets
# themselves link -fsanitize=fuzzer (crates/service/tests/fuzz).
if(SERVICE_BUILD_FUZZERS)
  target_compile_options(service_build_flags INTERFACE -fsanitize=fuzzer-no-link)
endif()

# Applies the project's flags to a target of its own.
function(service_apply_build_flags target)
  target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:service_build_flags>)
endfunction()

# A fuzz target NAME built from SOURCES (which define LLVMFuzzerTestOneInput)
# and linked with LIBS: always a plain test, NAME_replay, that runs every
# committed seed in SEEDS once; with SERVICE_BUILD_FUZZERS, also the
# libFuzzer binary NAME, run by the fuzz preset for SERVICE_FUZZ_SECONDS
# (label "fuzz"), its new inputs kept in the build tree.
set(SERVICE_FUZZ_SECONDS 60 CACHE STRING "How long the fuzz preset runs each target")
function(service_add_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SEEDS;MAX_LEN" "SOURCES;LIBS")
  add_executable(${name}_replay ${arg_SOURCES})
  target_link_libraries(${name}_replay PRIVATE ${arg_LIBS} fuzz_replay_main)
  service_apply_build_flags(${name}_replay)
  add_test(NAME ${name}_replay COMMAND ${name}_replay ${arg_SEEDS})

  if(SERVICE_BUILD_FUZZERS)
    add_executable(${name} ${arg_SOURCES})
    target_link_libraries(${name} PRIVATE ${arg_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    service_apply_build_flags(${name})
    set(work ${CMAKE_CURRENT_BINARY_DIR}/corpus-${name})
    file(MAKE_DIRECTORY ${work})
    set(max_len)
    if(arg_MAX_LEN)
      set(max_len -max_len=${arg_MAX_LEN})
    endif()
    add_test(NAME ${name}
      COMMAND ${name} -max_total_time=${SERVICE_FUZZ_SECONDS} -print_final_stats=1 -timeout=10
              ${max_len} ${work} ${arg_SEEDS})
    set_tests_properties(${name} PROPERTIES LABELS fuzz)
  endif()
endfunction()
