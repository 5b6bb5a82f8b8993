# SPDX-License-Identifier: Apache-2.0
# The library's exports, as the linker version script src/libcli-kiv.map (the one list
# of them) names them: kiv_export_names(<variable>) sets the sorted names.
function(kiv_export_names out_var)
  file(STRINGS ${PROJECT_SOURCE_DIR}/src/libcli-kiv.map lines
       REGEX "^[ \t]+[A-Za-z_][A-Za-z0-9_]*;")
  set(names)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]+([A-Za-z_][A-Za-z0-9_]*);.*" "\\1" name "${line}")
    list(APPEND names ${name})
  endforeach()
  list(SORT names)
  set(${out_var} ${names} PARENT_SCOPE)
endfunction()
