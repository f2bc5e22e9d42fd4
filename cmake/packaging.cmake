# The Debian package: kerbday_<version>_<arch>.deb with the binary in
# /usr/bin, the systemd unit, its settings file (a conffile), the man page
# and the package's own documents. Build it with scripts/check-package, or
# `cpack --config <build>/CPackConfig.cmake` after building kerbday and
# kerbday_package_files.
if(NOT TARGET kerbday)
  return()
endif()

set(KERBDAY_MAINTAINER "kerbday maintainers <maintainers@kerbday.invalid>" CACHE STRING
    "Maintainer field of the Debian package")

set(_pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(_pkg_out ${PROJECT_BINARY_DIR}/packaging)

# Documents compressed as Debian wants them; -n keeps the bytes reproducible.
string(TIMESTAMP KERBDAY_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${_pkg_src}/changelog.in ${_pkg_out}/changelog @ONLY)
add_custom_command(
  OUTPUT ${_pkg_out}/kerbday.1.gz ${_pkg_out}/changelog.gz
  COMMAND gzip -9nc ${_pkg_src}/kerbday.1 > ${_pkg_out}/kerbday.1.gz
  COMMAND gzip -9nc ${_pkg_out}/changelog > ${_pkg_out}/changelog.gz
  DEPENDS ${_pkg_src}/kerbday.1 ${_pkg_out}/changelog
  COMMENT "Compressing the man page and the changelog"
  VERBATIM)
add_custom_target(kerbday_package_files ALL
  DEPENDS ${_pkg_out}/kerbday.1.gz ${_pkg_out}/changelog.gz)

# Debian 12 keeps system units under /lib.
install(FILES ${_pkg_src}/kerbday.service DESTINATION /lib/systemd/system)
install(FILES ${_pkg_src}/kerbday.default DESTINATION /etc/default RENAME kerbday)
install(FILES ${_pkg_out}/kerbday.1.gz DESTINATION share/man/man1)
install(FILES ${_pkg_src}/copyright ${_pkg_out}/changelog.gz DESTINATION share/doc/kerbday)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kerbday)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KERBDAY_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KERBDAY_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from dpkg-shlibdeps, libcurl4 among the linked libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "bin collection days as an iCalendar feed
kerbday publishes the waste-bin collection schedule of one property, named by
its UPRN, as an iCalendar feed at /collections.ics. It fetches the council's
job-list page over HTTPS, keeps the schedule in memory for 24 hours to 7 days
and serves the last good copy when the council's site is down.
.
The package runs kerbday as a systemd service; set the UPRN in
/etc/default/kerbday and enable kerbday.service.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_pkg_src}/conffiles ${_pkg_src}/postinst ${_pkg_src}/prerm ${_pkg_src}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
