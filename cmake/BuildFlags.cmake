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
