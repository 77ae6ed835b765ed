# Install rules and the Debian package (cpack -G DEB, or the target "package"): the three
# programs, the systemd units and velto's optional drop-in, the nginx configurations, manual
# pages, bash completion and documentation, and the maintainer scripts of packaging/. Library
# dependencies are computed from the binaries by dpkg-shlibdeps.

set(VELTO_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)

# The version is the one in the Debian changelog's first line, "velto (VERSION) ...".
file(STRINGS ${VELTO_PACKAGING_DIR}/changelog VELTO_CHANGELOG_HEAD LIMIT_COUNT 1)
string(REGEX MATCH "^velto \\(([^)]+)\\)" _ "${VELTO_CHANGELOG_HEAD}")
set(VELTO_PACKAGE_VERSION ${CMAKE_MATCH_1})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELTO_PACKAGING_DIR}/changelog)

# Debian ships the changelog (of a native package: changelog.gz) and manual pages compressed, without a time stamp (-n).
set(VELTO_COMPRESSED)
foreach(pair "changelog:changelog.gz" "velto.8:velto.8.gz" "velto-sim.1:velto-sim.1.gz"
             "velto-admin.1:velto-admin.1.gz" "velto-web.1:velto-web.1.gz")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 target)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/packaging/${target}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND sh -c "gzip -9nc '${VELTO_PACKAGING_DIR}/${source}' > '${CMAKE_BINARY_DIR}/packaging/${target}'"
    DEPENDS ${VELTO_PACKAGING_DIR}/${source}
    VERBATIM)
  list(APPEND VELTO_COMPRESSED ${CMAKE_BINARY_DIR}/packaging/${target})
endforeach()
add_custom_target(velto_packaging_files ALL DEPENDS ${VELTO_COMPRESSED})

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS velto RUNTIME DESTINATION bin)
if(TARGET velto-sim)
  install(TARGETS velto-sim RUNTIME DESTINATION bin)
endif()
install(TARGETS velto-admin RUNTIME DESTINATION bin)
# velto-web and its page's files (served from a fixed list, see docs/web.md).
install(TARGETS velto-web RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/web/index.html ${CMAKE_SOURCE_DIR}/web/app.js
              ${CMAKE_SOURCE_DIR}/web/style.css
        DESTINATION share/velto-web)
# Debian 12 keeps units under /lib (files do not move to /usr/lib until the next release).
# The metrics and retention timers and velto-web are installed but not enabled: the maintainer scripts
# enable velto.service alone.
install(FILES ${VELTO_PACKAGING_DIR}/velto.service ${VELTO_PACKAGING_DIR}/velto-metrics.service
              ${VELTO_PACKAGING_DIR}/velto-metrics.timer ${VELTO_PACKAGING_DIR}/velto-retention.service
              ${VELTO_PACKAGING_DIR}/velto-retention.timer
              ${VELTO_PACKAGING_DIR}/velto-web.service
        DESTINATION /lib/systemd/system)
install(FILES ${VELTO_PACKAGING_DIR}/velto-admin.bash-completion
        DESTINATION share/bash-completion/completions RENAME velto-admin)
# Shipped for the administrator to enable (docs/security.md), not active by default: the
# drop-in that lets only this machine reach velto, and the nginx front and shards setup.
install(FILES ${VELTO_PACKAGING_DIR}/local-only.conf DESTINATION share/velto)
# Prometheus alert rules on velto-admin's metrics, for the administrator's rule_files.
install(FILES ${VELTO_PACKAGING_DIR}/velto-alerts.yml DESTINATION share/velto)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/deploy/nginx/ DESTINATION share/velto/nginx)
install(FILES ${CMAKE_BINARY_DIR}/packaging/velto.8.gz DESTINATION share/man/man8)
install(FILES ${CMAKE_BINARY_DIR}/packaging/velto-sim.1.gz
              ${CMAKE_BINARY_DIR}/packaging/velto-admin.1.gz
              ${CMAKE_BINARY_DIR}/packaging/velto-web.1.gz
        DESTINATION share/man/man1)
file(GLOB VELTO_DOCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md ${CMAKE_SOURCE_DIR}/docs/*.yaml)
install(FILES
    ${CMAKE_SOURCE_DIR}/README.md ${VELTO_DOCS}
    ${VELTO_PACKAGING_DIR}/copyright
    ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DESTINATION share/doc/velto)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velto)
set(CPACK_PACKAGE_VERSION ${VELTO_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "velto developers <maintainers@users.noreply.c-seed-5ed03b0f.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "attendance punch collector for biometric time-clock terminals
velto answers attendance terminals over plain HTTP on port 8081, asks each
terminal for the punches it has not delivered yet, stores every punch exactly
once in an SQLite file, and serves stored punches as JSON for payroll and HR
systems.

The package runs velto as the systemd unit velto.service under the system
user velto, with its data in /var/lib/velto, and includes velto-admin, which
lists silent terminals, exports punches for payroll, archives old punches and
writes metrics for monitoring, and velto-sim, a simulator of terminals for
load and acceptance tests.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Needed by the maintainer scripts, which dpkg-shlibdeps cannot see; merged with the
# computed library dependencies.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "sqlite3")
# For the nginx front and shards setup shipped in share/velto/nginx (docs/security.md): nginx,
# the headers-more module its proxy.conf uses, the Lua module that bounds the front's refusal
# log, and htpasswd for the /records accounts.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx-light | nginx, libnginx-mod-http-headers-more-filter, libnginx-mod-http-lua, apache2-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${VELTO_PACKAGING_DIR}/postinst ${VELTO_PACKAGING_DIR}/prerm ${VELTO_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
