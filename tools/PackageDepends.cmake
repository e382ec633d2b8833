# Read by cpack before it builds the Debian package: the Depends field, from dpkg-shlibdeps run
# on the built programs and plug-ins (Packaging.cmake lists them), plus what the JACK
# standalone opens at run time.
if(NOT CPACK_GENERATOR STREQUAL "DEB" OR CPACK_DEBIAN_PACKAGE_DEPENDS)
  return()
endif()
find_program(_kelvora_shlibdeps dpkg-shlibdeps)
if(NOT _kelvora_shlibdeps)
  message(FATAL_ERROR "dpkg-shlibdeps (package dpkg-dev) is needed to work out the package's dependencies")
endif()
# dpkg-shlibdeps wants to run where a debian/control exists; an empty one does.
string(RANDOM LENGTH 8 _kelvora_tag)
set(_kelvora_dir "${CPACK_PACKAGE_DIRECTORY}/shlibdeps-${_kelvora_tag}")
file(MAKE_DIRECTORY "${_kelvora_dir}/debian")
file(WRITE "${_kelvora_dir}/debian/control" "")
execute_process(COMMAND ${_kelvora_shlibdeps} -O ${CPACK_KELVORA_SHLIBDEPS_FILES}
  WORKING_DIRECTORY "${_kelvora_dir}"
  RESULT_VARIABLE _kelvora_rc OUTPUT_VARIABLE _kelvora_out ERROR_VARIABLE _kelvora_err)
file(REMOVE_RECURSE "${_kelvora_dir}")
if(NOT _kelvora_rc EQUAL 0 OR NOT _kelvora_out MATCHES "shlibs:Depends=([^\n]*)")
  message(FATAL_ERROR "dpkg-shlibdeps failed:\n${_kelvora_err}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}, ${CPACK_KELVORA_EXTRA_DEPENDS}")
