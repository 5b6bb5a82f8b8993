# Source lists are written out in each CMakeLists. This check fails the configure when a
# source file in a listed folder is missing from its list, so that a new file is never
# silently left out of the build.
# kiv_require_listed(<folder relative to the current source dir> <list variable>)
function(kiv_require_listed folder list_var)
  file(GLOB found RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.c)
  foreach(file IN LISTS found)
    if(NOT file IN_LIST ${list_var})
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${file} is not in ${list_var}")
    endif()
  endforeach()
endfunction()
