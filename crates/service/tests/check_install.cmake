cmake_minimum_required(VERSION 3.25)
# Installs the built library into a fresh prefix, then configures, builds and
# runs the consumer project against it with find_package.
#   cmake -DBUILD_DIR=... -DCONSUMER_DIR=... -DWORK_DIR=... -DCXX=... -DGENERATOR=... -P check_install.cmake
set(prefix ${WORK_DIR}/install-prefix)
set(consumer_build ${WORK_DIR}/consumer-build)
file(REMOVE_RECURSE ${prefix} ${consumer_build})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file include/quorbel/db/repository.hpp include/quorbel/api/recipients.hpp
             lib/cmake/quorbel-service/quorbel-serviceConfig.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
if(EXISTS ${prefix}/include/quorbel/db/versioned_write.hpp)
  message(FATAL_ERROR "an internal header was installed")
endif()
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${consumer_build} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${consumer_build})
run(${consumer_build}/consumer)
if(NOT out STREQUAL "Updated { new_version: 1 } Conflict { expected: 0, actual: 1 } \"Ada\" [\"Lamp\"] NotFound(\"recipient r-2 not found\") starting->ok\n")
  message(FATAL_ERROR "unexpected output: ${out}")
endif()
message(STATUS "consumer built against ${prefix} and printed: ${out}")
