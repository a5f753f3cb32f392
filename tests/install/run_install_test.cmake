# Installs the build into a scratch prefix, then builds and runs clients against it: a C11
# program linked plainly through pkg-config (and once more with --static), a C-only CMake
# project and a C++ CMake project, both using find_package(kvxrt), and the quick start of the
# reference's main page, built both ways as the page shows. With a shared build the
# clients run against the installed shared library.
# Expects BUILD_DIR, SOURCE_DIR, WORK_DIR, C_COMPILER and SHARED (ON or OFF).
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
file(GLOB installed_libs RELATIVE "${prefix}/lib" "${prefix}/lib/libkvxrt*")
message(STATUS "installed: ${installed_libs}")
if(SHARED)
  # Only the shared library is installed, so every client below links against it.
  if(NOT EXISTS "${prefix}/lib/libkvxrt.so.0" AND NOT EXISTS "${prefix}/lib/libkvxrt.0.dylib")
    message(FATAL_ERROR "the shared library is not installed under its major-version name")
  endif()
  set(ENV{LD_LIBRARY_PATH} "${prefix}/lib")
  set(ENV{DYLD_LIBRARY_PATH} "${prefix}/lib")
endif()

find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} "${prefix}/lib/pkgconfig")
foreach(mode plain static)
  set(pkg_args --cflags --libs)
  if(mode STREQUAL "static")
    list(APPEND pkg_args --static)
  endif()
  execute_process(COMMAND ${PKG_CONFIG} ${pkg_args} kvxrt OUTPUT_VARIABLE flags
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know kvxrt")
  endif()
  message(STATUS "pkg-config ${pkg_args} kvxrt: ${flags}")
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run_checked(${C_COMPILER} -std=c11 -Wall -Wextra -Wpedantic -Werror
              "${SOURCE_DIR}/tests/install/consumer.c" -o "${WORK_DIR}/c_consumer_${mode}" ${flags})
  run_checked("${WORK_DIR}/c_consumer_${mode}")
  if(mode STREQUAL "plain")
    # The page's command: cc -std=c11 quick_start.c -o quick_start $(pkg-config --cflags --libs kvxrt)
    run_checked(${C_COMPILER} -std=c11 -Wall -Wextra -Wpedantic -Werror
                "${SOURCE_DIR}/examples/quick_start.c" -o "${WORK_DIR}/quick_start_pkg_config" ${flags})
  endif()
endforeach()

foreach(project c_cmake_consumer cmake_consumer)
  run_checked(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/install/${project}" -B "${WORK_DIR}/${project}"
              -G Ninja "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_C_COMPILER=${C_COMPILER}")
  run_checked(${CMAKE_COMMAND} --build "${WORK_DIR}/${project}")
endforeach()
run_checked("${WORK_DIR}/c_cmake_consumer/c_consumer")
run_checked("${WORK_DIR}/cmake_consumer/consumer")

# The quick start as a user builds it: its source beside the page's CMakeLists.txt, run on a
# copy of sample.dat.
set(quick "${WORK_DIR}/quick_start")
file(COPY "${SOURCE_DIR}/tests/install/quick_start/CMakeLists.txt" "${SOURCE_DIR}/examples/quick_start.c"
     DESTINATION "${quick}/src")
run_checked(${CMAKE_COMMAND} -S "${quick}/src" -B "${quick}/build" -G Ninja
            "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_C_COMPILER=${C_COMPILER}")
run_checked(${CMAKE_COMMAND} --build "${quick}/build")
foreach(program "${quick}/build/quick_start" "${WORK_DIR}/quick_start_pkg_config")
  file(COPY_FILE "${SOURCE_DIR}/examples/sample.dat" "${quick}/sample.dat")
  file(REMOVE "${quick}/quick_start.trc")
  run_checked("${program}" "${quick}/sample.dat" "${quick}/quick_start.trc")
  file(STRINGS "${quick}/sample.dat" port REGEX "^Port = ")
  file(STRINGS "${quick}/quick_start.trc" record REGEX "KTXquickStart, Line")
  if(NOT port STREQUAL "Port = 8443" OR record STREQUAL "")
    message(FATAL_ERROR "${program}: Port is '${port}', trace record '${record}'")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
