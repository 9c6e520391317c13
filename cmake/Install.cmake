# What `cmake --install` puts in place: the application and the command
# line, the PKCS#11 module and the Pref.ini that names it, the kelpie daemon,
# and what a Linux desktop needs to start the application and hand it the
# files it opens (the .desktop entry with its MimeType line, the icon, the
# MIME types of the signed, time-stamped and enciphered files).
include(GNUInstallDirs)

set(ORVO_MODULE_DIR ${CMAKE_INSTALL_LIBDIR}/orvo)
install(TARGETS orvo orvo-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# orvo-cli runs it for the commands other than `verify` (see app/cli).
install(TARGETS orvo-cli-tools RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/orvo)
install(TARGETS kelpie RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
if(TARGET oqPKCS11)
  install(TARGETS oqPKCS11 LIBRARY DESTINATION ${ORVO_MODULE_DIR})
endif()

# The application reads <bin>/../share/orvo/Pref.ini; the installed copy names
# the module where it was installed (the prefix as given to `cmake --install`).
install(CODE "
  file(READ [[${PROJECT_SOURCE_DIR}/app/resources/Pref.ini]] _pref)
  string(REGEX REPLACE \"(liboqPKCS11|libqrx4xpki)=[^\n]*/\"
         \"\\\\1=\${CMAKE_INSTALL_PREFIX}/${ORVO_MODULE_DIR}/\" _pref \"\${_pref}\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/orvo\")
  file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/orvo/Pref.ini\" \"\${_pref}\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/orvo/Pref.ini\")
")

set(_desktop ${PROJECT_SOURCE_DIR}/app/desktop)
install(FILES ${_desktop}/orvo.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_desktop}/orvo.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${_desktop}/orvo-mime.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages
        RENAME orvo.xml)
