# The Debian package, made by "cpack -G DEB" in the build tree: the program
# in /usr/sbin, its manual page, the message catalogues, the bash completion
# and the copyright and changelog files that Debian policy asks for.

set(QUORBIN_PACKAGE_MAINTAINER "quorbin developers <quorbin@example.org>"
  CACHE STRING "Maintainer field of the Debian package")
set(QUORBIN_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the package")
set(QUORBIN_DEB_VERSION ${PROJECT_VERSION}-${QUORBIN_PACKAGE_RELEASE})

# Manual pages and Debian changelogs are installed compressed; -n leaves the
# name and time out, so the same page always compresses to the same bytes.
find_program(QUORBIN_GZIP gzip REQUIRED)
set(packaging_dir ${CMAKE_BINARY_DIR}/packaging)
configure_file(packaging/changelog.Debian.in ${packaging_dir}/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${packaging_dir}/vorndel.8.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/man/vorndel.8 ${packaging_dir}/vorndel.8
  COMMAND ${QUORBIN_GZIP} -9nf ${packaging_dir}/vorndel.8
  DEPENDS man/vorndel.8
  VERBATIM)
add_custom_command(OUTPUT ${packaging_dir}/changelog.Debian.gz
  COMMAND ${QUORBIN_GZIP} -9nkf ${packaging_dir}/changelog.Debian
  DEPENDS ${packaging_dir}/changelog.Debian
  VERBATIM)
add_custom_target(compressed_docs ALL
  DEPENDS ${packaging_dir}/vorndel.8.gz ${packaging_dir}/changelog.Debian.gz)

install(FILES ${packaging_dir}/vorndel.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES packaging/copyright ${packaging_dir}/changelog.Debian.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorbin)
set(CPACK_PACKAGE_VENDOR "quorbin developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${QUORBIN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "checker for cramfs filesystem images")
set(CPACK_PACKAGE_DESCRIPTION
  "vorndel checks a cramfs image, the read-only compressed filesystem of Linux,
given as a regular file or a block device. It validates the superblock and
the CRC-32 of the filesystem and, on request, walks the whole directory
tree, inflating every data block, and can extract the tree into a directory.
It never writes to the image.")
# The program looks for its catalogues below the prefix it was configured
# with, so a package that works is built with -DCMAKE_INSTALL_PREFIX=/usr.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "The Debian package needs -DCMAKE_INSTALL_PREFIX=/usr")
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUORBIN_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUORBIN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps (package dpkg-dev) finds the libraries the program needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)

if(QUORBIN_TESTS)
  add_test(NAME package_installs_and_removes
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/package/install_test.sh
            ${CMAKE_BINARY_DIR} ${CMAKE_CPACK_COMMAND} ${PROJECT_VERSION} "${QUORBIN_NLS}"
            ${CMAKE_INSTALL_PREFIX})
  # The script exits with 77 when it cannot or must not touch the system's
  # packages.
  set_tests_properties(package_installs_and_removes PROPERTIES SKIP_RETURN_CODE 77)
endif()
