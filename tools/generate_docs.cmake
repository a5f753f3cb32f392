# Writes kvxtool's manual page and completion scripts, as the built program makes them from
# its command tables, into OUT_DIR. Expects KVXTOOL and OUT_DIR.
file(MAKE_DIRECTORY "${OUT_DIR}")
foreach(item "kvxtool.1;help;--man" "kvxtool.bash;completion;bash" "_kvxtool;completion;zsh")
  list(POP_FRONT item name)
  execute_process(COMMAND "${KVXTOOL}" ${item} OUTPUT_FILE "${OUT_DIR}/${name}.new"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "kvxtool ${item} failed (${rc})")
  endif()
  # Left untouched when unchanged, so that nothing depending on it is redone.
  file(COPY_FILE "${OUT_DIR}/${name}.new" "${OUT_DIR}/${name}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT_DIR}/${name}.new")
endforeach()
