# Install rules and the Debian package (cpack -G DEB, or ./dev package).
include(GNUInstallDirs)

install(TARGETS norvane-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/norvane-agent.service DESTINATION lib/systemd/system)
# The service's optional environment file: a template of comments, a conffile (debian/conffiles),
# so an operator's settings survive upgrades.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/default/norvane-agent DESTINATION /etc/default)
set(NORVANE_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/norvane-agent)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${NORVANE_DOCDIR} OPTIONAL)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/sudoers.norvane-agent DESTINATION ${NORVANE_DOCDIR}/examples)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${NORVANE_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME norvane-agent)

# The manual page is made from the program's own option table; it and the changelog are
# compressed as Debian policy asks (gzip -9n: no name or time stamp, so the bytes are
# reproducible). The page is dated with the release date of the changelog's first entry.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog NORVANE_CHANGELOG_HEAD LIMIT_COUNT 1)
if(NOT NORVANE_CHANGELOG_HEAD MATCHES "^norvane-agent \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog does not begin with version ${PROJECT_VERSION}: ${NORVANE_CHANGELOG_HEAD}")
endif()
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog NORVANE_CHANGELOG_TRAILER REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX MATCH "[0-9]+ [A-Z][a-z][a-z] [0-9][0-9][0-9][0-9]" NORVANE_RELEASE_DATE "${NORVANE_CHANGELOG_TRAILER}")

add_executable(norvane-manual-page ${CMAKE_SOURCE_DIR}/packaging/man/manual_page_main.cpp)
target_link_libraries(norvane-manual-page PRIVATE norvane_core)
set(NORVANE_MAN_PAGE ${CMAKE_BINARY_DIR}/man/norvane-agent.8)
add_custom_command(
  OUTPUT ${NORVANE_MAN_PAGE} ${NORVANE_MAN_PAGE}.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
  COMMAND norvane-manual-page "${NORVANE_RELEASE_DATE}" ${NORVANE_MAN_PAGE}
  COMMAND gzip -9nkf ${NORVANE_MAN_PAGE}
  DEPENDS norvane-manual-page ${CMAKE_SOURCE_DIR}/packaging/changelog
  VERBATIM)
set(NORVANE_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/man/changelog.gz)
add_custom_command(
  OUTPUT ${NORVANE_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
  COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${CMAKE_SOURCE_DIR}/packaging/changelog ${NORVANE_CHANGELOG_GZ}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(norvane-package-docs ALL DEPENDS ${NORVANE_MAN_PAGE}.gz ${NORVANE_CHANGELOG_GZ})
install(FILES ${NORVANE_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${NORVANE_CHANGELOG_GZ} DESTINATION ${NORVANE_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norvane-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Norvane agent developers <agent@norvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Norvane host agent for self-hosted update management")
# The extended description: lines under 80 columns, as policy asks.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The agent checks in with a Norvane management server, scans the host for
APT, DNF and container image updates, and installs them on the server's
order through sudo behind an allow-list of package-manager commands.
.
The service is not enabled at installation: register the host first.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# The libraries the binary links (libcurl, RE2, fmt, libstdc++...) as found by dpkg-shlibdeps are
# added to these. Every installation goes through sudo; the maintainer scripts use
# deb-systemd-helper. apt, dnf and docker are each optional: a missing one only makes its family
# unavailable.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "sudo, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
