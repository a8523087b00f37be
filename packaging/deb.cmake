# Install layout and the Debian package (`make deb`: cpack -G DEB in a build of its own).
#
#   /usr/bin/tamro-agent                      the agent, stripped
#   /etc/tamro-agent/config.yml               packaging/config.example.yml (conffile, 0600)
#   /etc/default/tamro-agent                  the unit's environment: the token (conffile, 0600)
#   /lib/systemd/system/tamro-agent.service   the hardened unit
#   /var/lib/tamro-agent                      spool, log spool, checkpoints, state (0750)
#   /usr/share/doc/tamro-agent                README, copyright, changelog
#   /usr/share/man/man8/tamro-agent.8.gz      manual page
# Maintainer scripts and conffiles: packaging/debian/.

set(TAMRO_PKG ${CMAKE_SOURCE_DIR}/packaging)
set(TAMRO_DEB_MAINTAINER "tamro-agent developers <packages@tamro-agent.example.com>"
    CACHE STRING "Maintainer field of the Debian package")
set(TAMRO_DEB_RELEASE "" CACHE STRING "Debian revision appended to the version (empty: a native package)")

set(TAMRO_DEB_VERSION ${PROJECT_VERSION})
if(TAMRO_DEB_RELEASE)
  string(APPEND TAMRO_DEB_VERSION "-${TAMRO_DEB_RELEASE}")
  set(TAMRO_DEB_CHANGELOG changelog.Debian.gz)
else()
  set(TAMRO_DEB_CHANGELOG changelog.gz)
endif()

include(GNUInstallDirs)
install(TARGETS tamro-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Root only, like the token file: the configuration may hold server.token and backend URLs.
install(FILES ${TAMRO_PKG}/config.example.yml DESTINATION /etc/tamro-agent RENAME config.yml
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${TAMRO_PKG}/tamro-agent.default DESTINATION /etc/default RENAME tamro-agent
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${TAMRO_PKG}/tamro-agent.service DESTINATION /lib/systemd/system
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# An empty directory of the build tree, so that it is installed with its own mode.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/deb/tamro-agent)
install(DIRECTORY ${CMAKE_BINARY_DIR}/deb/tamro-agent DESTINATION /var/lib
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)

# Documentation: the README, the copyright and a changelog naming this version (gzip -9n, so that
# two builds of one version give the same bytes).
string(TIMESTAMP TAMRO_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TAMRO_DEB_MAINTAINER})
configure_file(${TAMRO_PKG}/debian/changelog.in ${CMAKE_BINARY_DIR}/deb/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/deb/${TAMRO_DEB_CHANGELOG}
                   COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/deb/changelog > ${CMAKE_BINARY_DIR}/deb/${TAMRO_DEB_CHANGELOG}
                   DEPENDS ${CMAKE_BINARY_DIR}/deb/changelog)
add_custom_target(tamro_deb_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/deb/${TAMRO_DEB_CHANGELOG})
set(TAMRO_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/tamro-agent)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${TAMRO_PKG}/debian/copyright ${CMAKE_BINARY_DIR}/deb/${TAMRO_DEB_CHANGELOG}
        DESTINATION ${TAMRO_DOC_DIR} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
configure_file(${TAMRO_PKG}/tamro-agent.8 ${CMAKE_BINARY_DIR}/deb/tamro-agent.8 COPYONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/deb/tamro-agent.8.gz
                   COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/deb/tamro-agent.8 > ${CMAKE_BINARY_DIR}/deb/tamro-agent.8.gz
                   DEPENDS ${CMAKE_BINARY_DIR}/deb/tamro-agent.8)
add_custom_target(tamro_deb_manpage ALL DEPENDS ${CMAKE_BINARY_DIR}/deb/tamro-agent.8.gz)
install(FILES ${CMAKE_BINARY_DIR}/deb/tamro-agent.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${TAMRO_PKG}/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME tamro-agent PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tamro-agent)
set(CPACK_PACKAGE_VENDOR "tamro-agent developers")
set(CPACK_PACKAGE_CONTACT ${TAMRO_DEB_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
if(TAMRO_DEB_RELEASE)
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${TAMRO_DEB_RELEASE})
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "monitoring and remediation agent for Linux servers")
# CPack puts the summary above this text as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "One daemon per host reads the host from /proc and /sys, systemd, the Docker
Engine with its Swarm, KVM, libvirt and Proxmox VE, discovers well-known server
software, and reports a heartbeat, the inventory, metric samples, health checks
and discovered services to a central backend. It ships the journal and log
files, and runs only the remediation actions its configuration allows.")
# Run-time libraries from the binary's own links; the helpers the maintainer scripts call.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
# The network probe runs ping; discovery runs ss.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "iputils-ping, iproute2")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "docker.io")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${TAMRO_PKG}/debian/conffiles ${TAMRO_PKG}/debian/postinst ${TAMRO_PKG}/debian/prerm ${TAMRO_PKG}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
