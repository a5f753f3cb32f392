# Doxygen reports an undocumented declaration only in a documented file: every public header
# must therefore open with a @file comment, so that a new header cannot slip past the
# reference unnoticed.
#
#   cmake -DHEADER_DIR=include/kvxrt -P check_header_docs.cmake
file(GLOB_RECURSE headers "${HEADER_DIR}/*.h" "${HEADER_DIR}/*.hpp")
set(missing "")
foreach(header IN LISTS headers)
  file(READ "${header}" text LIMIT 4096)
  if(NOT text MATCHES "/\\*\\*[ \n]*@file")
    string(APPEND missing "  ${header}\n")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "public headers without a /** @file ... */ comment at the top:\n${missing}")
endif()
