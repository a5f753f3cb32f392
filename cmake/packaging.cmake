# Debian packages made by `cpack -G DEB` (the `deb` package preset) from a shared build:
#   libkvxrt<major>  the shared library (component runtime)
#   libkvxrt-dev     headers, the linker name, CMake package, kvxrt.pc, section-3 manual pages
#                    (component development); depends on the library of the same version
#   kvxtool          the command-line tool (component tools); depends on the library of the
#                    same version
# The library's other dependencies (the C library) are found by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME kvxrt)
set(CPACK_PACKAGE_VENDOR "The kvxrt authors")
set(CPACK_PACKAGE_CONTACT "The kvxrt authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "runtime layer with a C interface")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# kvxtool needs the library being packaged, which no installed package provides yet: it is
# found in the build tree, and the component dependency below names its package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkvxrt${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "runtime layer with a C interface: shared library
 Bounded formatter, rotating trace files shared by processes, message catalogues, a list
 container, sectioned key/value data files with integrity sums, named inter-process locks
 and platform queries.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkvxrt-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "runtime layer with a C interface: development files
 Headers, the CMake package, the pkg-config file and the section-3 manual pages of kvxrt.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kvxtool)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "command-line tool for kvxrt data files, traces, messages and locks
 Shows, edits, verifies, exports and imports sectioned data files, reads and follows trace
 files, prints catalogue messages and inspects named locks.")

# Every package carries the licence where Debian keeps it.
foreach(component runtime development tools)
  string(TOUPPER ${component} upper)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE RENAME copyright COMPONENT ${component}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
endforeach()

include(CPack)
