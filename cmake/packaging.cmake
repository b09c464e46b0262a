# The Debian package (cpack -G DEB, or scripts/package): the app, the tunnel service and its units
# when their targets define install rules, the menu entry, the icons, the AppStream metadata and
# the documents Debian asks for.
include(GNUInstallDirs)

set(ZV_APP_ID "net.zelvory.vpn")
set(ZV_DIST_DIR ${PROJECT_SOURCE_DIR}/dist)
set(ZV_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/zelvory-vpn)
# A umask of 002 would otherwise leave group-writable directories in the package.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(FILES ${ZV_DIST_DIR}/${ZV_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${ZV_DIST_DIR}/${ZV_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${ZV_DIST_DIR}/icons/zelvory-vpn.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(state disconnected connecting connected)
  install(FILES ${ZV_DIST_DIR}/icons/zelvory-vpn-${state}.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/status)
endforeach()
install(FILES ${ZV_DIST_DIR}/debian/copyright DESTINATION ${ZV_DOC_DIR})
install(FILES ${ZV_DIST_DIR}/debian/zelvory-vpn.lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME zelvory-vpn)

# PNG sizes of the menu icon and the changelog, made when the package is assembled (the app's own
# build does not need librsvg).
set(ZV_ICON_SIZES 16 22 24 32 48 64 128 256 512)
set(ZV_PACKAGE_FILES_DIR ${CMAKE_CURRENT_BINARY_DIR}/package-files)
install(CODE "
  set(dir \"${ZV_PACKAGE_FILES_DIR}\")
  file(MAKE_DIRECTORY \"\${dir}\")
  find_program(RSVG rsvg-convert REQUIRED)
  foreach(size ${ZV_ICON_SIZES})
    execute_process(COMMAND \${RSVG} -w \${size} -h \${size} \"${ZV_DIST_DIR}/icons/zelvory-vpn.svg\"
                            -o \"\${dir}/zelvory-vpn-\${size}.png\" COMMAND_ERROR_IS_FATAL ANY)
    file(INSTALL \"\${dir}/zelvory-vpn-\${size}.png\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/icons/hicolor/\${size}x\${size}/apps\"
         RENAME zelvory-vpn.png PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
  execute_process(COMMAND gzip -n -9 -c \"${ZV_DIST_DIR}/debian/changelog\"
                  OUTPUT_FILE \"\${dir}/changelog.gz\" COMMAND_ERROR_IS_FATAL ANY)
  file(INSTALL \"\${dir}/changelog.gz\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${ZV_DOC_DIR}\"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelvory-vpn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Zelvory)
set(CPACK_PACKAGE_CONTACT "Zelvory Dev <dev@zelvory.test>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client of the Zelvory VPN")
set(CPACK_PACKAGE_INSTALL_DIRECTORY /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://zelvory.net)
# CPack puts the summary in front and indents each line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Logs in with an e-mail address and brings a WireGuard tunnel up with one
tap, keeps the device session alive, shows the messages the service pushes
and stays in the system tray while its window is closed.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# wg-quick needs resolvconf for a DNS line and nft (or iptables) for a full tunnel; wireguard-go
# stands in where the kernel lacks WireGuard.
# The shared libraries are found by shlibdeps; what the app loads at run time is not: the QML
# modules the interface imports, the platform plugins (xcb, wayland) and the CJK font every text
# is set in. GStreamer's good plugins and libav play the videos (HTTP source, MP4, H.264/AAC).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "wireguard-tools, openresolv, nftables | iptables, \
qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-templates, \
qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtqml-workerscript, \
qml6-module-qtmultimedia, qt6-qpa-plugins, fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "wireguard-go, gstreamer1.0-plugins-good, gstreamer1.0-libav")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${ZV_DIST_DIR}/debian/postinst ${ZV_DIST_DIR}/debian/prerm ${ZV_DIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
