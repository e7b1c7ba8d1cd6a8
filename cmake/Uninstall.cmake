# The uninstall target: removes the files an install listed in MANIFEST (install_manifest.txt), after
# removing the registration that install made with the installed `zevsec unregister` (the machine
# hive as root, else the user's). With DESTDIR set the install registered nothing, so nothing is
# unregistered; the files are removed below DESTDIR.
#   cmake -DMANIFEST=BUILD/install_manifest.txt -P cmake/Uninstall.cmake
if(NOT DEFINED MANIFEST OR NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "Nothing to uninstall: ${MANIFEST} is missing (cmake --install writes it).")
endif()
file(STRINGS "${MANIFEST}" files)
set(destdir "$ENV{DESTDIR}")

if(destdir STREQUAL "")
  foreach(file IN LISTS files)
    if(file MATCHES "/zevsec$" AND EXISTS "${file}")
      message(STATUS "Unregistering: ${file} unregister")
      execute_process(COMMAND "${file}" unregister RESULT_VARIABLE result)
      if(NOT result EQUAL 0)
        message(FATAL_ERROR "`${file} unregister` failed (exit code ${result}, reason above); nothing was "
                            "removed.")
      endif()
    endif()
  endforeach()
endif()

foreach(file IN LISTS files)
  set(path "${destdir}${file}")
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "Removing: ${path}")
    file(REMOVE "${path}")
  else()
    message(STATUS "Not there any more: ${path}")
  endif()
endforeach()
