# Installation layout and the Debian package (cpack -G DEB in a build folder).
# A package manager owns the installed program file, so a build meant for a
# .deb switches the updater off: -DVELMOR_UPDATER=OFF (scripts/release.sh
# does). The portable archive is made by scripts/release.sh.
include(GNUInstallDirs)
install(TARGETS velmor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/velmor.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/velmor.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmor)
set(CPACK_PACKAGE_VENDOR Velmor)
set(CPACK_PACKAGE_VERSION ${VELMOR_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Personal AI assistant for the desktop")
set(CPACK_PACKAGE_DESCRIPTION
    "Velmor chats with a language model in a window and, with the person's approval,\n searches the web, reads and writes files and runs commands.")
set(CPACK_PACKAGE_CONTACT "Velmor <${VELMOR_SUPPORT_EMAIL}>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies on the Debian libraries the program links, from dpkg-shlibdeps,
# plus those it loads itself when first needed (dpkg-shlibdeps cannot see
# them): libcurl for outgoing requests, WebKitGTK for the window, MyHTML
# (libmodest) for web pages and libmagic for the types of files sent. The
# versions given are the oldest with every function the program looks up;
# every packaged MyHTML and libmagic has those it uses.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libcurl4 (>= 7.85.0), libwebkit2gtk-4.1-0 (>= 2.40), libmodest0, libmagic1")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VELMOR_SUPPORT_URL}")
include(CPack)
