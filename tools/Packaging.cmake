# Installation layout and the Debian package (`make package`, CPack). The plug-in bundles go to
# the system's plug-in folders, the two programs to /usr/bin, their manual pages to section 1,
# and the machine-readable copyright (with the framework's notices) and the changelog to the
# package's documentation folder. Dependencies are worked out by dpkg-shlibdeps from the shared
# libraries the files link (see PackageDepends.cmake).
include(GNUInstallDirs)

install(TARGETS kelvora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages and the changelog, compressed as Debian wants them (no name or time stamp).
set(_kelvora_compressed)
foreach(_doc kelvora.1 kelvora-master.1 debian/changelog)
  get_filename_component(_name ${_doc} NAME)
  set(_out ${PROJECT_BINARY_DIR}/${_name}.gz)
  add_custom_command(OUTPUT ${_out}
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/docs/${_doc} > ${_out}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/${_doc}
    COMMENT "Compressing ${_name}")
  list(APPEND _kelvora_compressed ${_out})
endforeach()
add_custom_target(kelvora_man_page ALL DEPENDS ${_kelvora_compressed})
install(FILES ${PROJECT_BINARY_DIR}/kelvora.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
set(_kelvora_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/kelvora-master)
install(FILES ${PROJECT_SOURCE_DIR}/docs/debian/copyright ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${_kelvora_doc_dir} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

if(TARGET Kelvora-Master-vst3)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/bin/Kelvora-Master.vst3 DESTINATION lib/vst3 USE_SOURCE_PERMISSIONS)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/bin/Kelvora-Master.lv2 DESTINATION lib/lv2 USE_SOURCE_PERMISSIONS)
  install(PROGRAMS ${PROJECT_BINARY_DIR}/bin/Kelvora-Master.clap DESTINATION lib/clap)
  # Debian names programs in lower case.
  install(PROGRAMS ${PROJECT_BINARY_DIR}/bin/Kelvora-Master DESTINATION ${CMAKE_INSTALL_BINDIR}
          RENAME kelvora-master)
  install(FILES ${PROJECT_BINARY_DIR}/kelvora-master.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The packager strips only what install(TARGETS) installed; the framework builds these, so
  # they are stripped here as Debian's dh_strip does: symbols and the .comment and .note
  # sections; shared objects keep what dynamic linking needs.
  find_program(KELVORA_STRIP NAMES strip)
  if(KELVORA_STRIP)
    install(CODE "
      set(_root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
      file(GLOB_RECURSE _objects \"\${_root}/lib/vst3/Kelvora-Master.vst3/*.so\" \"\${_root}/lib/lv2/Kelvora-Master.lv2/*.so\")
      list(APPEND _objects \"\${_root}/lib/clap/Kelvora-Master.clap\")
      foreach(_f IN LISTS _objects)
        execute_process(COMMAND \"${KELVORA_STRIP}\" --remove-section=.comment --remove-section=.note --strip-unneeded \"\${_f}\")
      endforeach()
      execute_process(COMMAND \"${KELVORA_STRIP}\" --remove-section=.comment --remove-section=.note
                      \"\${_root}/${CMAKE_INSTALL_BINDIR}/kelvora-master\")")
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvora-master)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Kelvora)
set(CPACK_PACKAGE_CONTACT "Kelvora <support@kelvora.audio>")
# The synopsis; the packager puts it in front of the extended description below.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Adaptive mastering effect (VST3, CLAP, LV2, JACK) and batch mastering tool")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Kelvora Master works on a DAW's master bus in real time (tone toward a learned
 tonal profile, dynamic low and harshness cuts, width, glue compression,
 loudness trim, oversampled clipper and look-ahead limiter, BS.1770 meters) and
 masters WAV mixes offline into three proposals with a written verification.
 The package holds the VST3, CLAP and LV2 plug-ins, the JACK standalone
 (kelvora-master) and the command-line tool kelvora.")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kelvora.audio/master")
# dpkg-shlibdeps runs on the built files from PackageDepends.cmake rather than through the
# packager's own option, which would also add ldconfig calls in maintainer scripts because
# the CLAP lies in /usr/lib/clap: nothing here is a library the dynamic linker looks up.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_KELVORA_SHLIBDEPS_FILES ${PROJECT_BINARY_DIR}/bin/kelvora)
if(TARGET Kelvora-Master-vst3)
  list(APPEND CPACK_KELVORA_SHLIBDEPS_FILES
    ${PROJECT_BINARY_DIR}/bin/Kelvora-Master.vst3/Contents/x86_64-linux/Kelvora-Master.so
    ${PROJECT_BINARY_DIR}/bin/Kelvora-Master.lv2/Kelvora-Master.so
    ${PROJECT_BINARY_DIR}/bin/Kelvora-Master.clap
    ${PROJECT_BINARY_DIR}/bin/Kelvora-Master)
endif()
# The JACK standalone opens libjack at run time, so the linker's list cannot show it.
set(CPACK_KELVORA_EXTRA_DEPENDS "libjack-jackd2-0 | libjack-0.125")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/PackageDepends.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
