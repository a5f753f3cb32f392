# Installs the build into a scratch prefix, then builds and runs two clients against it:
# a C11 program linked through pkg-config, and a CMake project using find_package(kvxrt).
# Expects BUILD_DIR, SOURCE_DIR, WORK_DIR and C_COMPILER.
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

function(run_checked)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
endfunction()

run_checked(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} "${prefix}/lib/pkgconfig")
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs --static kvxrt OUTPUT_VARIABLE flags
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know kvxrt")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run_checked(${C_COMPILER} -std=c11 -Wall -Wextra -Wpedantic -Werror
            "${SOURCE_DIR}/tests/install/consumer.c" -o "${WORK_DIR}/c_consumer" ${flags})
run_checked("${WORK_DIR}/c_consumer")

run_checked(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/install/cmake_consumer" -B "${WORK_DIR}/cmake_build"
            -G Ninja "-DCMAKE_PREFIX_PATH=${prefix}")
run_checked(${CMAKE_COMMAND} --build "${WORK_DIR}/cmake_build")
run_checked("${WORK_DIR}/cmake_build/consumer")
file(REMOVE_RECURSE "${WORK_DIR}")
