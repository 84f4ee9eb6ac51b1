# What `cmake --install` puts where, and the Debian package CPack makes of it. Only the programs,
# their data and the addon are installed; developer tools, test support and tests are not.
#
# The helpers go to bin/: the host application starts them, but people also run them by hand
# (`MervaneDiarizer --input FILE`), and each program finds its data from its own location
# (MervaneToast looks in <program folder>/../share/mervane-toast), so any prefix works.
include(GNUInstallDirs)

install(TARGETS MervaneDiarizer MervaneSpeechAnalyzer MervaneToast MervaneMicListener
  MervaneScreenSpeakers
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The toast's mascot pictures, drawn at build time into the folder beside the built program.
get_directory_property(toast_resources DIRECTORY native/mervane-toast
  DEFINITION MERVANE_TOAST_RESOURCES)
install(DIRECTORY ${toast_resources}/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/mervane-toast)
# The host application loads the addon by its path; it is private to that application.
install(TARGETS speech_consent LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/mervane)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mervane-helpers)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_VENDOR Mervane)
set(CPACK_PACKAGE_CONTACT "Mervane developers <dev@mervane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "native helper programs of the Mervane meeting-notes application")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# The shared libraries the programs link (oneDNN, OpenBLAS, FFmpeg, GTK...) become dependencies
# through dpkg-shlibdeps; listed here are the files they read at run time: the recogniser's
# English model and the toast cards' font.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pocketsphinx-en-us, fonts-dejavu-core")
# The accessibility bus MervaneScreenSpeakers reads; desktops start it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS at-spi2-core)
include(CPack)
