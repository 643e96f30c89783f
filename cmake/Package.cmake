# The Debian package orlith-launcher_<version>_amd64.deb, made by CPack's DEB generator from the
# same install rules as `cmake --install` (scripts/package.sh configures a release build and
# builds the `deb` target). Only a release build may be packaged: a "dev" build reads
# development switches from the environment and trusts a CA bundle named there.
include(GNUInstallDirs)

set(ORLITH_PACKAGE_MAINTAINER "Norvane <launcher@${ORLITH_PROD_DOMAIN}>" CACHE STRING
    "Maintainer field of the Debian package")

set(_deb_src ${CMAKE_SOURCE_DIR}/packaging/deb)
set(_deb_out ${CMAKE_BINARY_DIR}/packaging)
set(_docdir ${CMAKE_INSTALL_DATADIR}/doc/orlith-launcher)
file(MAKE_DIRECTORY ${_deb_out})

# The changelog entry is dated with the version's date ("2026.01.21-…"), so the same version
# always gives the same file.
set(_date "")
if(ORLITH_VERSION MATCHES "^([0-9][0-9][0-9][0-9])\\.([0-9][0-9])\\.([0-9][0-9])")
  set(ORLITH_PACKAGE_YEAR ${CMAKE_MATCH_1})
  execute_process(COMMAND date -u -R -d "${CMAKE_MATCH_1}-${CMAKE_MATCH_2}-${CMAKE_MATCH_3}"
                  OUTPUT_VARIABLE _date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(_date STREQUAL "")
  string(TIMESTAMP _date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  string(TIMESTAMP ORLITH_PACKAGE_YEAR "%Y" UTC)
endif()
set(ORLITH_PACKAGE_DATE "${_date}")
configure_file(${_deb_src}/changelog.in ${_deb_out}/changelog @ONLY)
configure_file(${_deb_src}/copyright.in ${_deb_out}/copyright-header @ONLY)

# The licence notices come from src/system/legalfiles, which embeds the same text.
set(_notices ${CMAKE_BINARY_DIR}/src/system/legalfiles/third-party-licenses.txt)
add_custom_command(
  OUTPUT ${_deb_out}/copyright
  COMMAND ${CMAKE_COMMAND} -DHEADER=${_deb_out}/copyright-header -DNOTICES=${_notices}
          -DOUT=${_deb_out}/copyright -P ${_deb_src}/copyright.cmake
  DEPENDS ${_deb_src}/copyright.cmake ${_deb_out}/copyright-header ${_notices}
  COMMENT "Writing the package's copyright file"
  VERBATIM)
# Debian wants documentation compressed with gzip -9n (no name or time stamp inside).
add_custom_command(
  OUTPUT ${_deb_out}/changelog.Debian.gz
  COMMAND sh -c "gzip -9n -c changelog > changelog.Debian.gz"
  DEPENDS ${_deb_out}/changelog
  WORKING_DIRECTORY ${_deb_out}
  VERBATIM)
add_custom_command(
  OUTPUT ${_deb_out}/orlith-launcher.1.gz
  COMMAND sh -c "gzip -9n -c '${CMAKE_SOURCE_DIR}/packaging/linux/orlith-launcher.1' > orlith-launcher.1.gz"
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/linux/orlith-launcher.1
  WORKING_DIRECTORY ${_deb_out}
  VERBATIM)
add_custom_target(package_docs ALL
                  DEPENDS ${_deb_out}/copyright ${_deb_out}/changelog.Debian.gz ${_deb_out}/orlith-launcher.1.gz)
add_dependencies(package_docs orlith_legalfiles)

install(FILES ${_deb_out}/copyright ${_deb_out}/changelog.Debian.gz DESTINATION ${_docdir})
install(FILES ${_deb_out}/orlith-launcher.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orlith-launcher)
set(CPACK_PACKAGE_VENDOR Norvane)
set(CPACK_PACKAGE_CONTACT "${ORLITH_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "launcher for the game Orlith")
set(CPACK_PACKAGE_DESCRIPTION [[
Sign in with your Orlith orlith_account in the browser, and the launcher installs
the game of your release channel together with the Java runtime it runs on,
keeps both up to date and starts the game. It also validates and uninstalls
game builds and shows the latest news.]])
set(CPACK_PACKAGE_FILE_NAME orlith-launcher)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/deb)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION "${ORLITH_VERSION}")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
# Not "games": Debian keeps the programs of games in /usr/games; the launcher is no game itself.
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${ORLITH_PROD_DOMAIN}/")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The libraries come from dpkg-shlibdeps; beside them, what the launcher runs or reads:
# xdg-open for links and folders, and the system's certificate authorities for every HTTPS
# request (libcurl only recommends them).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, ca-certificates")
# Any one of the message-box tools serves the clock warning (xmessage is in x11-utils); the
# Secret Service is needed only in keyring mode.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "zenity | kdialog | x11-utils, gnome-keyring")
# Refuses to package anything but a release build, whichever way cpack is started.
set(ORLITH_PACKAGE_BRANCH "${ORLITH_BRANCH}")
configure_file(${_deb_src}/cpack-project.cmake.in ${_deb_out}/cpack-project.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${_deb_out}/cpack-project.cmake)
include(CPack)

# `cmake --build <dir> --target deb` builds the launcher and its documents and packs them,
# without the development tools that the `package` target (all of `all`) would build too.
add_custom_target(deb
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Packing the Debian package"
  VERBATIM)
add_dependencies(deb orlith-launcher package_docs)
