# Installation and the Debian package (cmake --build build --target package, or scripts/package):
# the program in bin/, its menu entry, icon theme set and AppStream metainfo in share/. The development
# server is a tool of the test bed and stays out of the package.
include(GNUInstallDirs)

set(QUORAX_APP_ID com.quorax.app)
set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging/linux)

install(TARGETS quorax RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${packaging_dir}/${QUORAX_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(DIRECTORY ${packaging_dir}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

# The release date of the metainfo: today, or the day of SOURCE_DATE_EPOCH for reproducible builds.
string(TIMESTAMP QUORAX_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file(${packaging_dir}/${QUORAX_APP_ID}.metainfo.xml ${CMAKE_BINARY_DIR}/${QUORAX_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/${QUORAX_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorax)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quorax")
set(CPACK_PACKAGE_CONTACT "Quorax Desktop <desktop@quorax.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop client of the Quorax AI agent")
set(CPACK_PACKAGE_DESCRIPTION "A text chat with streamed answers, a voice dialog with a floating \
avatar, local speech recognition, spoken answers and desktop automation on the agent's behalf. \
German interface.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quorax.invalid/")
# The shared libraries (Qt 6 with its X11 platform plugin, SDL2, libmpg123, libsodium, libzip,
# libdeflate, xcb, xkbcommon) come from dpkg-shlibdeps; the rest is loaded at run time: Qt's SVG image
# plugin (the program's SVG icons) and the espeak-ng program the speech output starts. The
# accessibility bus (at-spi2-core) serves the agent's UI tree; desktops bring it along.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6svg6, espeak-ng")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "pulseaudio | pipewire-pulse, fonts-noto-color-emoji, fonts-dejavu-core, at-spi2-core, qt6-wayland")
include(CPack)
