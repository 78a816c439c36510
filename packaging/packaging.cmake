# What `cmake --install` puts in place and what scripts/package packs into a .deb with CPack:
# the binary, the example settings (from .env.example) and a systemd unit. The paths baked into
# the unit come from CMAKE_INSTALL_PREFIX at configure time, so set the prefix there (the .deb
# uses /usr) rather than with `cmake --install --prefix`.
include(GNUInstallDirs)

set(VELTO_DATA_DIR ${CMAKE_INSTALL_FULL_DATADIR}/velto-websocket)
# With the prefix /usr the settings go to /etc, as GNUInstallDirs says; elsewhere under the prefix.
if(CMAKE_INSTALL_FULL_SYSCONFDIR STREQUAL "/etc")
  set(velto_sysconf_dest /etc/velto-websocket)
else()
  set(velto_sysconf_dest ${CMAKE_INSTALL_SYSCONFDIR}/velto-websocket)
endif()
set(VELTO_SETTINGS_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/velto-websocket/velto-websocket.env)

# The example settings, with LOG_DIR left to the unit (its LogsDirectory): a relative folder
# would land in the read-only working directory.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/.env.example)
file(READ ${CMAKE_SOURCE_DIR}/.env.example velto_settings)
string(REGEX REPLACE "\nLOG_DIR=[^\n]*" "\n# Set by the unit: LOG_DIR=/var/log/velto-websocket" velto_settings
       "${velto_settings}")
# Its opening lines speak of a .env beside the environment; this file is the environment.
string(REGEX REPLACE "^[^\n]*(\n#[^\n]*)*\n\n" "" velto_settings "${velto_settings}")
string(PREPEND velto_settings
       "# velto-websocket settings, the environment of the velto-websocket unit (EnvironmentFile=):\n"
       "# KEY=value lines, an empty value meaning \"use the default\"; restart the service after a\n"
       "# change. ${CMAKE_INSTALL_FULL_DOCDIR}/README.md, \"Settings\", has them all.\n\n")
file(WRITE ${CMAKE_BINARY_DIR}/packaging/velto-websocket.env "${velto_settings}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/velto-websocket.service.in
               ${CMAKE_BINARY_DIR}/packaging/velto-websocket.service @ONLY)

# Install and CPack take the binary as it was built (scripts/package builds it first): packing a
# test tree must not rebuild, and so relink, the binary that tests beside it are running.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
install(TARGETS velto-websocket RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/packaging/velto-websocket.service
        DESTINATION lib/systemd/system)
install(FILES ${CMAKE_BINARY_DIR}/packaging/velto-websocket.env DESTINATION ${velto_sysconf_dest})
install(FILES ${CMAKE_BINARY_DIR}/packaging/velto-websocket.env DESTINATION ${CMAKE_INSTALL_DATADIR}/velto-websocket
        RENAME velto-websocket.env.example)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The package version: a tag vX.Y.Z gives X.Y.Z, or X.Y.Z+N.gHASH N commits past it; without
# such a tag 0.0.N+gHASH, N counting the commits, so that a later build sorts after an earlier one.
set(VELTO_PACKAGE_VERSION 0.0.0)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --long --match "v[0-9]*"
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE described
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE described_rc)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE commits OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(described_rc EQUAL 0 AND described MATCHES "^v([0-9][^-]*)-([0-9]+)-(g[0-9a-f]+)$")
    set(VELTO_PACKAGE_VERSION ${CMAKE_MATCH_1})
    if(NOT CMAKE_MATCH_2 EQUAL 0)
      string(APPEND VELTO_PACKAGE_VERSION "+${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
    endif()
  elseif(commits MATCHES "^[0-9]+$" AND head)
    set(VELTO_PACKAGE_VERSION "0.0.${commits}+g${head}")
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velto-websocket)
set(CPACK_PACKAGE_VERSION ${VELTO_PACKAGE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WebSocket message gateway node (one node of a cluster sharing a Redis)")
set(CPACK_PACKAGE_CONTACT "velto-websocket maintainers <maintainers@velto-websocket.invalid>"
    CACHE STRING "Maintainer field of the .deb")
# The package holds the paths the unit names, whatever the prefix; DESTDIR keeps /etc inside it.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Depends: from the libraries the binary links (libssl3, libhiredis0.14, libsystemd0, ...).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS redis-server)
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "${VELTO_SETTINGS_FILE}\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles
    ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm
    ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
