# Installation layout and the Debian package (`make package`, CPack). The plug-in bundles go to
# the system's plug-in folders, the two programs to /usr/bin, the manual page to section 1.
# Dependencies are worked out by dpkg-shlibdeps from the shared libraries the files link.
include(GNUInstallDirs)

install(TARGETS kelvora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(_kelvora_man_page ${PROJECT_BINARY_DIR}/kelvora.1.gz)
add_custom_command(OUTPUT ${_kelvora_man_page}
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/docs/kelvora.1 > ${_kelvora_man_page}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/kelvora.1
  COMMENT "Compressing the manual page")
add_custom_target(kelvora_man_page ALL DEPENDS ${_kelvora_man_page})
install(FILES ${_kelvora_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

if(TARGET Kelvora-Master-vst3)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/bin/Kelvora-Master.vst3 DESTINATION lib/vst3 USE_SOURCE_PERMISSIONS)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/bin/Kelvora-Master.lv2 DESTINATION lib/lv2 USE_SOURCE_PERMISSIONS)
  install(PROGRAMS ${PROJECT_BINARY_DIR}/bin/Kelvora-Master.clap DESTINATION lib/clap)
  # Debian names programs in lower case.
  install(PROGRAMS ${PROJECT_BINARY_DIR}/bin/Kelvora-Master DESTINATION ${CMAKE_INSTALL_BINDIR}
          RENAME kelvora-master)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvora-master)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Kelvora)
set(CPACK_PACKAGE_CONTACT "Kelvora <support@kelvora.audio>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Adaptive mastering effect (VST3, CLAP, LV2, JACK) and batch mastering tool")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Adaptive mastering effect (VST3, CLAP, LV2, JACK) and batch mastering tool
 Kelvora Master works on a DAW's master bus in real time (tone toward a learned
 tonal profile, dynamic low and harshness cuts, width, glue compression,
 loudness trim, oversampled clipper and look-ahead limiter, BS.1770 meters) and
 masters WAV mixes offline into three proposals with a written verification.
 The package holds the VST3, CLAP and LV2 plug-ins, the JACK standalone
 (kelvora-master) and the command-line tool kelvora.")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kelvora.audio/master")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The JACK standalone opens libjack at run time, so the linker's list cannot show it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libjack-jackd2-0 | libjack-0.125")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
