# The server as a Debian package: `cpack -G DEB` in a build tree (or the
# `package` workflow preset) makes quorbel-service_<version>_<arch>.deb of
# the `server` component alone: the binary, its systemd unit, a sample
# configuration (a conffile) and the man page. Its Depends come from the
# binary's shared libraries (dpkg-shlibdeps); its scripts make the
# service's system user.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorbel-service)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "quorbel-service maintainers <maintainers@quorbel-service.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "recipient-tracking back end, as an HTTP service")
set(CPACK_PACKAGE_DESCRIPTION
    "Keeps recipients, their packages and the items in those packages, with a\n"
    "versioned write on every record, and answers a recipient's snapshot, record\n"
    "reads, listings and a change feed over HTTP, in memory or on PostgreSQL.")
set(CPACK_COMPONENTS_ALL server)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/deb/postinst ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
    ${PROJECT_SOURCE_DIR}/packaging/deb/postrm ${PROJECT_BINARY_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
file(WRITE ${PROJECT_BINARY_DIR}/packaging/conffiles "/etc/quorbel-service/quorbel-service.conf\n")
# The configuration goes to /etc, outside the prefix.
set(CPACK_SET_DESTDIR ON)
include(CPack)
