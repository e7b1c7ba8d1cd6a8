# zev_windows_seams(SOURCES_VAR NAME...): in the Windows build each seam NAME of the current folder
# takes windows/NAME in its place (a NAME without a Linux twin is added); elsewhere nothing changes.
function(zev_windows_seams sources)
  if(NOT WIN32)
    return()
  endif()
  set(list ${${sources}})
  foreach(name IN LISTS ARGN)
    list(REMOVE_ITEM list ${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name})
    list(APPEND list ${CMAKE_CURRENT_SOURCE_DIR}/windows/${name})
  endforeach()
  set(${sources} ${list} PARENT_SCOPE)
endfunction()
