# Lists the symbols that the library needs from outside itself and fails on any that libc,
# libpthread, libm and the dynamic loader do not provide, so that a C program links the
# library with the C runtime alone (no C++ runtime: no exceptions, RTTI or guarded statics).
# Weak references count only where they name C++ symbols.
#
#   cmake -DLIBRARY=libkvxrt.a|libkvxrt.so -DNM=nm -DC_COMPILER=cc -P check_undefined_symbols.cmake
#
# Where the C runtime's libraries cannot be found as ELF shared objects (macOS), the needs are
# checked against the C++ runtime's names instead.
foreach(var LIBRARY NM C_COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_undefined_symbols: ${var} not set")
  endif()
endforeach()

# The global names of an object file or library as "<type> <name>" lines, versions cut off.
function(symbols_of out)
  execute_process(COMMAND ${NM} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${ARGN} failed: ${err}")
  endif()
  string(REGEX REPLACE "@[^\n]*" "" text "${text}")
  string(REPLACE ";" "" text "${text}")
  string(REGEX REPLACE "\n" ";" lines "${text}")
  set(names "")
  foreach(line IN LISTS lines)
    # "<address> <type> <name>" or "<blank> U <name>"; archive member headers have no type.
    if(line MATCHES "^[0-9a-fA-F ]* ([A-Za-z]) ([^ ]+)$")
      list(APPEND names "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

get_filename_component(library_name "${LIBRARY}" NAME)
if(library_name MATCHES "\\.a$")
  symbols_of(entries -g "${LIBRARY}")
else()
  symbols_of(entries -D "${LIBRARY}")
endif()
set(defined "")
set(undefined "")
foreach(entry IN LISTS entries)
  string(SUBSTRING "${entry}" 2 -1 name)
  if(entry MATCHES "^U ")
    list(APPEND undefined "${name}")
  elseif(entry MATCHES "^[wv] ")
    # A weak reference needs no definition, but one to a C++ name (such as the initialisation
    # routine of another file's thread_local) means the library expects C++ code beside it.
    if(name MATCHES "^_Z")
      list(APPEND undefined "${name}")
    endif()
  else()
    list(APPEND defined "${name}")
  endif()
endforeach()
list(REMOVE_DUPLICATES undefined)
list(REMOVE_ITEM undefined ${defined} "")
list(SORT undefined)

# What the C runtime provides; the start files of every program and shared library define
# __dso_handle, the handle that ties thread-exit routines to their library.
set(runtime_names "_GLOBAL_OFFSET_TABLE_" "__dso_handle")
set(runtime_found OFF)
execute_process(COMMAND ${C_COMPILER} -print-file-name=libc.so.6 OUTPUT_VARIABLE libc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(IS_ABSOLUTE "${libc}" AND EXISTS "${libc}")
  set(runtime_found ON)
  get_filename_component(libdir "${libc}" DIRECTORY)
  file(GLOB runtime_libs "${libdir}/libc.so.6" "${libdir}/libm.so.6" "${libdir}/libpthread.so.0"
       "${libdir}/ld-linux*.so*" "${libdir}/ld64.so*" "${libdir}/ld.so*")
  foreach(runtime_lib IN LISTS runtime_libs)
    symbols_of(runtime_entries -D --defined-only "${runtime_lib}")
    foreach(entry IN LISTS runtime_entries)
      string(SUBSTRING "${entry}" 2 -1 name)
      list(APPEND runtime_names "${name}")
    endforeach()
  endforeach()
endif()

set(refused "")
foreach(name IN LISTS undefined)
  if(runtime_found)
    list(FIND runtime_names "${name}" at)
    if(at EQUAL -1)
      list(APPEND refused "${name}")
    endif()
  elseif(name MATCHES "^_*(Z|cxa_|gxx_|Unwind_)")
    list(APPEND refused "${name}")
  endif()
endforeach()

list(LENGTH undefined undefined_count)
string(REPLACE ";" " " undefined_text "${undefined}")
message(STATUS "${library_name} needs ${undefined_count} symbols from outside: ${undefined_text}")
if(refused)
  string(REPLACE ";" "\n  " refused_text "${refused}")
  message(FATAL_ERROR "${library_name} needs symbols that the C runtime does not provide "
                      "(exceptions, RTTI, guarded statics or the C++ library):\n  ${refused_text}")
endif()
