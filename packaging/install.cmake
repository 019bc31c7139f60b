# Install rules and the Debian package (cpack -G DEB, or ./dev package).
include(GNUInstallDirs)

install(TARGETS norvane-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/norvane-agent.service DESTINATION lib/systemd/system)
set(NORVANE_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/norvane-agent)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${NORVANE_DOCDIR} OPTIONAL)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/sudoers.norvane-agent DESTINATION ${NORVANE_DOCDIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norvane-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Norvane agent developers <agent@norvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Norvane host agent for self-hosted update management")
set(CPACK_PACKAGE_DESCRIPTION "Checks in with a Norvane management server, scans the host for APT, DNF and container image updates, and installs them on the server's order through sudo behind an allow-list.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# The libraries the binary links (libcurl, RE2, fmt, libstdc++...) as found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# apt, dnf and docker are each optional: a missing one only makes its family unavailable.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "sudo, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
