# Checks that every place that states kvxrt's version agrees with the build's project version,
# the one source of it: the macros of kvxrt/version.h, the newest release of CHANGELOG.md and,
# when given, what `kvxtool --version` prints.
#
#   cmake -DSOURCE_DIR=. -DVERSION=0.1.0 [-DKVXTOOL=build/dev/tools/kvxtool] -P check_version.cmake
foreach(var SOURCE_DIR VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_version: ${var} not set")
  endif()
endforeach()
string(REPLACE "." ";" parts "${VERSION}")
list(GET parts 0 major)
list(GET parts 1 minor)
list(GET parts 2 patch)

set(problems "")
file(READ "${SOURCE_DIR}/include/kvxrt/version.h" header)
foreach(field major minor patch)
  string(TOUPPER "${field}" name)
  if(NOT header MATCHES "#define KVXRT_VERSION_${name} ([0-9]+)\n" OR NOT CMAKE_MATCH_1 STREQUAL "${${field}}")
    string(APPEND problems "  include/kvxrt/version.h: KVXRT_VERSION_${name} is not ${${field}}\n")
  endif()
endforeach()
if(NOT header MATCHES "#define KVXRT_VERSION_STRING \"([^\"]*)\"" OR NOT CMAKE_MATCH_1 STREQUAL "${VERSION}")
  string(APPEND problems "  include/kvxrt/version.h: KVXRT_VERSION_STRING is not \"${VERSION}\"\n")
endif()

# The first release heading after [Unreleased] names the version being built.
file(STRINGS "${SOURCE_DIR}/CHANGELOG.md" releases REGEX "^## \\[[0-9]+\\.[0-9]+\\.[0-9]+\\]")
list(GET releases 0 newest)
if(NOT newest MATCHES "^## \\[${VERSION}\\]")
  string(APPEND problems "  CHANGELOG.md: the newest release is '${newest}', not ${VERSION}\n")
endif()

if(DEFINED KVXTOOL)
  execute_process(COMMAND "${KVXTOOL}" --version OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "^kvxtool ${VERSION}[\n ]")
    string(APPEND problems "  kvxtool --version printed '${out}' (status ${rc}), not kvxtool ${VERSION}\n")
  endif()
endif()

if(problems)
  message(FATAL_ERROR "the version stated differs from the project's ${VERSION}:\n${problems}")
endif()
message(STATUS "version ${VERSION} agrees everywhere")
