# Installation layout and the Debian package (CPack). Used by scripts/release:
#   cmake --install <build> --prefix <dir>   the tree of the per-user archive
#   cpack -G DEB (in <build>)                 quillo_<version>_<arch>.deb
include(GNUInstallDirs)

set(QUILLO_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QUILLO_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/quillo)
string(TIMESTAMP QUILLO_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP QUILLO_RELEASE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)

install(TARGETS quillo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT desktop)
# The web-process extension, where the program looks for it: beside its own
# executable's prefix (<prefix>/lib/quillo/web-extensions, from /proc/self/exe),
# the same in the build tree, the .deb (/usr) and the per-user archive.
install(TARGETS quillo-page-extension LIBRARY DESTINATION lib/quillo/web-extensions COMPONENT desktop
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

configure_file(${QUILLO_PACKAGING_DIR}/app.desktop.in ${CMAKE_BINARY_DIR}/packaging/${QUILLO_APP_ID}.desktop @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${QUILLO_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)

configure_file(${QUILLO_PACKAGING_DIR}/app.metainfo.xml.in ${CMAKE_BINARY_DIR}/packaging/${QUILLO_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${QUILLO_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT desktop)

foreach(icon "32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png")
  string(REPLACE ":" ";" parts ${icon})
  list(GET parts 0 size)
  list(GET parts 1 file)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME ${QUILLO_APP_ID}.png COMPONENT desktop)
endforeach()

# Debian's documentation files: the copyright and a compressed changelog.
configure_file(${QUILLO_PACKAGING_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                   COMMAND gzip -n -9 -c ${CMAKE_BINARY_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                   DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog VERBATIM)
add_custom_target(quillo_package_docs ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${QUILLO_PACKAGING_DIR}/copyright DESTINATION ${QUILLO_DOC_DIR} COMPONENT desktop)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${QUILLO_DOC_DIR} COMPONENT desktop)

set(CPACK_PACKAGE_NAME quillo)
set(CPACK_PACKAGE_VERSION ${QUILLO_VERSION})
set(CPACK_PACKAGE_VENDOR "Quillo")
set(CPACK_PACKAGE_CONTACT "Quillo developers <security@quillo.chat>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "peer-to-peer end-to-end encrypted chat")
set(CPACK_PACKAGE_DESCRIPTION "Quillo is a private chat for two people. One person starts a chat and
gets an invite link; the other opens it. The two ends connect directly,
check that nobody sits in between, and chat end to end encrypted.
Nothing is stored, and nothing outlives the chat.")
set(CPACK_GENERATOR DEB)
# Only the desktop program (the service has install rules of its own).
set(CPACK_COMPONENTS_ALL desktop)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_PACKAGE_NAME quillo)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${QUILLO_SERVER_ORIGIN})
# Libraries linked at build time come from dpkg-shlibdeps; the TLS backend
# and the tray library are loaded at run time and named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "glib-networking")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libayatana-appindicator3-1")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The per-user archive's installer (scripts/release puts it beside bin/).
configure_file(${QUILLO_PACKAGING_DIR}/install.sh ${CMAKE_BINARY_DIR}/packaging/install.sh @ONLY)
