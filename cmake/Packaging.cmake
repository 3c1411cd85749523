# Installation on a user's desktop and the Debian package.
#
#   cmake --install <build> [--prefix /usr]   the program (installed by its own folder),
#                                            a desktop entry, an autostart entry, the icon,
#                                            the manual page, the copyright and changelog
#   cpack -G DEB (in <build>)                 a .deb that pulls in its run-time packages
#
# With SOURCE_DATE_EPOCH set, CPack stamps every file of the package with that time,
# and everything else in it is made without time stamps (gzip -n), so two packages
# of the same build are the same bytes.
include(GNUInstallDirs)

set(TANDEL_PACKAGE_MAINTAINER "Tandel Host maintainers <host@tandel.invalid>"
    CACHE STRING "Maintainer named in the Debian package")

set(tandel_packaging_out "${PROJECT_BINARY_DIR}/packaging")
set(tandel_desktop_id "${TANDEL_IDENTIFIER}")
configure_file("${PROJECT_SOURCE_DIR}/packaging/com.tandel.host.desktop"
               "${tandel_packaging_out}/applications/${tandel_desktop_id}.desktop" @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/packaging/com.tandel.host.autostart.desktop"
               "${tandel_packaging_out}/autostart/${tandel_desktop_id}.desktop" @ONLY)

install(FILES "${tandel_packaging_out}/applications/${tandel_desktop_id}.desktop"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/com.tandel.host.svg"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps"
        RENAME "${tandel_desktop_id}.svg")
# The tray icon by name, in one colour for trays that recolour it: idle and sharing.
install(FILES "${PROJECT_SOURCE_DIR}/packaging/com.tandel.host-symbolic.svg"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/symbolic/apps"
        RENAME "${tandel_desktop_id}-symbolic.svg")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/com.tandel.host-sharing-symbolic.svg"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/symbolic/apps"
        RENAME "${tandel_desktop_id}-sharing-symbolic.svg")

# The manual page and the Debian changelog, compressed as Debian wants them: gzip -9,
# without name or time stamp.
configure_file("${PROJECT_SOURCE_DIR}/packaging/tandel-host.1.in" "${tandel_packaging_out}/man/tandel-host.1" @ONLY)
file(STRINGS "${PROJECT_SOURCE_DIR}/packaging/changelog" tandel_changelog_top LIMIT_COUNT 1)
if(NOT tandel_changelog_top MATCHES "^tandel-host \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/changelog does not begin with an entry for version ${PROJECT_VERSION}")
endif()
find_program(TANDEL_GZIP gzip REQUIRED)
set(tandel_gzipped "")
foreach(doc "${tandel_packaging_out}/man/tandel-host.1" "${PROJECT_SOURCE_DIR}/packaging/changelog")
  get_filename_component(name "${doc}" NAME)
  add_custom_command(OUTPUT "${tandel_packaging_out}/gz/${name}.gz"
                     COMMAND "${CMAKE_COMMAND}" -E make_directory "${tandel_packaging_out}/gz"
                     COMMAND "${TANDEL_GZIP}" -9nc "${doc}" > "${tandel_packaging_out}/gz/${name}.gz"
                     DEPENDS "${doc}" VERBATIM)
  list(APPEND tandel_gzipped "${tandel_packaging_out}/gz/${name}.gz")
endforeach()
add_custom_target(tandel_package_docs ALL DEPENDS ${tandel_gzipped})
install(FILES "${tandel_packaging_out}/gz/tandel-host.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${tandel_packaging_out}/gz/changelog.gz" "${PROJECT_SOURCE_DIR}/packaging/copyright"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/tandel-host")

# The autostart entry goes where the session looks for it: /etc/xdg/autostart for
# the /usr prefix (also inside the package's staging tree, whose prefix ends in
# /usr), <prefix>/etc/xdg/autostart otherwise. Decided when installing, since
# `cmake --install --prefix` and CPack choose the prefix then.
set(tandel_autostart_file "${tandel_packaging_out}/autostart/${tandel_desktop_id}.desktop")
install(CODE "
  if(CMAKE_INSTALL_PREFIX MATCHES \"^(.*)/usr/?$\")
    set(tandel_autostart_dir \"\${CMAKE_MATCH_1}/etc/xdg/autostart\")
  else()
    set(tandel_autostart_dir \"\${CMAKE_INSTALL_PREFIX}/etc/xdg/autostart\")
  endif()
  file(INSTALL DESTINATION \"\${tandel_autostart_dir}\" TYPE FILE FILES \"${tandel_autostart_file}\")
")

# The Debian package.
set(CPACK_PACKAGE_NAME "tandel-host")
set(CPACK_PACKAGE_VENDOR "Tandel")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tray agent that shares an application's audio with Tandel host pages")
set(CPACK_PACKAGE_DESCRIPTION
    "Tandel Host sits in the system tray and lets the Tandel host pages opened in
the browser on the same machine capture the sound of one application, or of
the whole system, over a local WebSocket. Nothing is shared before the user
agrees in the agent's own dialog.")
set(CPACK_PACKAGE_CONTACT "${TANDEL_PACKAGE_MAINTAINER}")
set(CPACK_GENERATOR "DEB")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TANDEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The shared libraries the program links (Qt, libcurl, libpulse, Boost, ...) come
# from dpkg-shlibdeps; Qt's platform plugins are loaded at run time, so they are
# named here: X11's and Wayland's.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire-pulse | pulseaudio, ca-certificates")
# Files under /etc are the administrator's: dpkg keeps their edits on upgrade.
file(WRITE "${tandel_packaging_out}/debian/conffiles" "/etc/xdg/autostart/${tandel_desktop_id}.desktop\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${tandel_packaging_out}/debian/conffiles")

include(CPack)
