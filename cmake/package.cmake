# Installation and the Debian package (`cpack -G DEB` in a Release build folder).
# The binary goes to bin, not libexec: administrators run `dirgate -help` from a shell to see what the
# proxy may pass, and libexec is on nobody's PATH.
include(GNUInstallDirs)
set(DIRGATE_MAINTAINER "" CACHE STRING "Maintainer field of the Debian package: Name <address>")

# Debian wants manual pages and changelogs compressed at the highest level, without the stored file
# name and time stamp; lintian checks both.
find_program(DIRGATE_GZIP gzip REQUIRED)
function(dirgate_gzip source output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${output}.tmp
    COMMAND ${DIRGATE_GZIP} -9n ${output}.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${output}.tmp.gz ${output}
    DEPENDS ${source}
    VERBATIM)
endfunction()

set(dirgate_pkg ${PROJECT_BINARY_DIR}/package)
dirgate_gzip(${PROJECT_SOURCE_DIR}/doc/dirgate.1 ${dirgate_pkg}/dirgate.1.gz)

# Files only the Debian package carries. The source tree holds no licence text, so the copyright file
# says exactly that instead of naming one.
file(WRITE ${dirgate_pkg}/copyright
  "dirgate\n\n"
  "The dirgate source tree from which this package was built holds no licence\n"
  "text, so no licence is stated here.\n")
string(TIMESTAMP dirgate_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${dirgate_pkg}/changelog
  "dirgate (${PROJECT_VERSION}) UNRELEASED; urgency=medium\n\n"
  "  * Packaged with CPack from the dirgate source tree, whose history is kept\n"
  "    in version control rather than in this file.\n\n"
  " -- ${DIRGATE_MAINTAINER}  ${dirgate_date}\n")
dirgate_gzip(${dirgate_pkg}/changelog ${dirgate_pkg}/changelog.gz)
add_custom_target(dirgate_compressed ALL DEPENDS ${dirgate_pkg}/dirgate.1.gz ${dirgate_pkg}/changelog.gz)

install(TARGETS dirgate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${dirgate_pkg}/dirgate.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md doc/openapi.yaml DESTINATION ${CMAKE_INSTALL_DOCDIR})
# One user's service under systemd with socket activation. The units search the binary on systemd's
# fixed PATH, so they serve /usr and /usr/local installs alike; the configuration is always /etc/dirgate.
install(FILES systemd/dirgate@.socket systemd/dirgate@.service DESTINATION lib/systemd/system)
install(PROGRAMS systemd/dirgate-generator DESTINATION lib/systemd/system-generators)
install(FILES ${dirgate_pkg}/copyright ${dirgate_pkg}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT debian EXCLUDE_FROM_ALL)

# cpack reads this file when it starts, so a missing maintainer is reported by the setting's name.
file(WRITE ${dirgate_pkg}/cpack_checks.cmake
  "if(CPACK_GENERATOR STREQUAL \"DEB\" AND NOT CPACK_DEBIAN_PACKAGE_MAINTAINER)\n"
  "  message(FATAL_ERROR \"the Debian package needs a maintainer: configure with \"\n"
  "                      \"-DDIRGATE_MAINTAINER='Name <address>'\")\n"
  "endif()\n")
set(CPACK_PROJECT_CONFIG_FILE ${dirgate_pkg}/cpack_checks.cmake)
set(CPACK_GENERATOR DEB)
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};dirgate;Unspecified;/" "${PROJECT_BINARY_DIR};dirgate;debian;/")
set(CPACK_PACKAGE_NAME dirgate)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "per-user HTTP service over the folders of one home directory")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "A supervising proxy starts dirgate for one user with a port and a shared\n"
  "secret, and forwards requests to it on 127.0.0.1. It offers a JSON API over\n"
  "that user's home directory: list sub-folders, report whether a path exists\n"
  "and is writable, create and undo project folders with a marker file, hold\n"
  "the service alive, and answer a health probe. It stops on a signal or after\n"
  "an idle period, and keeps no state on disk.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DIRGATE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
include(CPack)
