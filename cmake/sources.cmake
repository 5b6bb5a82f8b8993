# SPDX-License-Identifier: Apache-2.0
# Source lists are written out in each CMakeLists. This check fails the configure when a
# file in a listed folder is missing from its list, so that a new file is never silently
# left out of the build (or of the installed headers).
# kiv_require_listed(<folder relative to the current source dir> <list variable>
#                    [<file patterns>...])   (default patterns: *.cpp *.c)
function(kiv_require_listed folder list_var)
  set(patterns ${ARGN})
  if(NOT patterns)
    set(patterns *.cpp *.c)
  endif()
  list(TRANSFORM patterns PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/)
  file(GLOB found RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${patterns})
  foreach(file IN LISTS found)
    if(NOT file IN_LIST ${list_var})
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${file} is not in ${list_var}")
    endif()
  endforeach()
endfunction()
