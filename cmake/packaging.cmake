# The Debian package: both programs in /usr/bin, the tray's desktop entry
# and XDG autostart entry, its icon in the hicolor theme, the manual pages,
# a systemd user unit for the console agent (installed, not enabled), the
# copyright and changelog files Debian policy asks for. Dependencies come
# from the libraries the programs link (dpkg-shlibdeps); the version is the
# project's. Built with `cpack -G DEB` in the build directory.
#
# Not in sanitizer builds: their programs need the sanitizer runtime and are
# not for installing.
if(CHIPKEY_SANITIZE)
  return()
endif()

include(GNUInstallDirs)
set(CHIPKEY_PACKAGE_MAINTAINER "${CHIPKEY_PUBLISHER} <suport@${CHIPKEY_PORTAL_DOMAIN}>" CACHE STRING
  "Maintainer named in the Debian package")

set(pkg_out ${CMAKE_BINARY_DIR}/packaging)
set(pkg_src ${CMAKE_SOURCE_DIR}/packaging)
file(MAKE_DIRECTORY ${pkg_out})

# Files that are compressed with gzip -9n (no name, no time stamp), as
# lintian wants them.
set(gz_outputs "")
foreach(page chipkey.1 chipkey-tray.1)
  set(VERSION ${PROJECT_VERSION})
  configure_file(${pkg_src}/${page} ${pkg_out}/${page} @ONLY)
  list(APPEND gz_outputs ${pkg_out}/${page}.gz)
endforeach()
# The version carries no Debian revision: a native package, whose changelog
# is changelog.gz.
configure_file(${pkg_src}/changelog.in ${pkg_out}/changelog @ONLY)
configure_file(${pkg_src}/copyright.in ${pkg_out}/copyright @ONLY)
list(APPEND gz_outputs ${pkg_out}/changelog.gz)
foreach(out IN LISTS gz_outputs)
  string(REGEX REPLACE "\\.gz$" "" in ${out})
  add_custom_command(OUTPUT ${out} COMMAND gzip -9n -c ${in} > ${out} DEPENDS ${in} VERBATIM)
endforeach()

add_custom_command(OUTPUT ${pkg_out}/icons.stamp
  COMMAND chipkey-tray-icons ${pkg_out}/icons/hicolor
  COMMAND ${CMAKE_COMMAND} -E touch ${pkg_out}/icons.stamp
  DEPENDS chipkey-tray-icons VERBATIM)
add_custom_target(chipkey_package_files ALL DEPENDS ${gz_outputs} ${pkg_out}/icons.stamp)

install(TARGETS chipkey chipkey-tray RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${pkg_src}/chipkey-tray.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${pkg_src}/chipkey-tray.desktop DESTINATION /etc/xdg/autostart)
install(DIRECTORY ${pkg_out}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES ${pkg_out}/chipkey.1.gz ${pkg_out}/chipkey-tray.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${pkg_src}/chipkey.service DESTINATION lib/systemd/user)
install(FILES ${pkg_out}/copyright ${pkg_out}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/chipkey)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME chipkey)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "${CHIPKEY_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CHIPKEY_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "signing agent for qualified-signature tokens (Tindral)")
# The synopsis is the summary above; CPack indents these lines under it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Puts the user's qualified-signature smart card or USB token, reached
through its vendor's PKCS#11 module, at the service of the Tindral portal:
a local HTTP API for pages of the portal, PDF signing with timestamps and
revocation data, remote signing approved on the user's phone through the
relay broker, and access to the ANAF SPV service. The private key never
leaves the token.
.
chipkey-tray lives in the notification area and starts at login;
chipkey is the console agent, with a user service that is not enabled.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${CHIPKEY_PORTAL_URL}")
# Without a PKCS#11 module there is no token; the demo token and tests use
# SoftHSM2, real cards usually OpenSC or the vendor's own module.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "opensc-pkcs11 | softhsm2")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pcscd")
# The autostart entry under /etc is the administrator's to change.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg_src}/conffiles)
# Only the directories the package owns go into its file list.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
