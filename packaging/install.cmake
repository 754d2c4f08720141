# Install layout and the Debian package.
#
#   cmake -S . -B build -DCMAKE_INSTALL_PREFIX=/usr && cmake --build build
#   cmake --install build            # or: (cd build && cpack) for celsiva_<version>_<arch>.deb
#
# The program looks for its toolbar bitmaps in <datadir>/celsiva/Ikony, a path
# compiled in from CMAKE_INSTALL_PREFIX; the package therefore installs under
# that same prefix. Build packages with the prefix /usr.

set(CELSIVA_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

# The package's Maintainer field and the name in its changelog. Packagers set
# their own name and address:
#   cmake ... -DCELSIVA_PACKAGE_MAINTAINER="Jane Doe <jane@example.org>"
# The default is no real address: lintian flags it (bogus-mail-host) and
# nothing else.
set(CELSIVA_PACKAGE_MAINTAINER "Celsiva developers <celsiva@localhost>" CACHE STRING
    "Maintainer of the Debian package, as \"Name <address>\"")

install(TARGETS celsiva RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Where FindIconDirectory() looks when the working directory has no Ikony.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/Ikony/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/celsiva/Ikony
  FILES_MATCHING PATTERN "*.bmp")

install(FILES ${CELSIVA_PACKAGING_DIR}/celsiva.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CELSIVA_PACKAGING_DIR}/io.github.celsiva.Celsiva.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 16x16 32x32 48x48)
  install(FILES ${CELSIVA_PACKAGING_DIR}/icons/${size}/celsiva.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps)
endforeach()
install(FILES ${CELSIVA_PACKAGING_DIR}/icons/scalable/celsiva.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# Documentation: the licence in the machine-readable Debian format, the
# changelog made from the version history at install time (so a package built
# later from the same build directory still lists every commit), and the
# manual page.
set(CELSIVA_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/celsiva)
install(FILES ${CELSIVA_PACKAGING_DIR}/copyright DESTINATION ${CELSIVA_DOC_DIR})
install(CODE "
  execute_process(
    COMMAND bash \"${CELSIVA_PACKAGING_DIR}/make_changelog.sh\" \"${CMAKE_SOURCE_DIR}\"
            \"${PROJECT_VERSION}\" \"${CELSIVA_PACKAGE_MAINTAINER}\" \"${CMAKE_CURRENT_BINARY_DIR}/changelog.gz\"
    RESULT_VARIABLE celsiva_changelog_rc)
  if(NOT celsiva_changelog_rc EQUAL 0)
    message(FATAL_ERROR \"make_changelog.sh failed: \${celsiva_changelog_rc}\")
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CELSIVA_DOC_DIR}\" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES \"${CMAKE_CURRENT_BINARY_DIR}/changelog.gz\")
")
set(CELSIVA_VERSION ${PROJECT_VERSION})
configure_file(${CELSIVA_PACKAGING_DIR}/celsiva.1 ${CMAKE_CURRENT_BINARY_DIR}/celsiva.1 @ONLY)
execute_process(COMMAND gzip -9n -f -k ${CMAKE_CURRENT_BINARY_DIR}/celsiva.1 RESULT_VARIABLE celsiva_man_rc)
if(NOT celsiva_man_rc EQUAL 0)
  message(FATAL_ERROR "cannot compress the manual page (gzip)")
endif()
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/celsiva.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The thermometer simulator (celsiva-sim) is a development and test tool that
# needs a pseudo-terminal set up by the developer scripts; it is deliberately
# not installed.

# --- Debian package ---------------------------------------------------------
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "celsiva")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Celsiva developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host program for an eight-channel PC thermometer")
set(CPACK_PACKAGE_DESCRIPTION
  "Celsiva finds an eight-channel PC thermometer on a serial (COM) port, collects\n\
its readings into a numbered table, draws the temperature curves of the eight\n\
sensors and saves the measurements to a text file and loads them back.\n\
The user interface is in Polish.")
set(CPACK_PACKAGE_CONTACT "${CELSIVA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CELSIVA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "science")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Runtime dependencies come from dpkg-shlibdeps (package dpkg-dev), never by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Same prefix as the compiled-in data directory, so the installed program finds
# its bitmaps.
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "Celsiva: install prefix is ${CMAKE_INSTALL_PREFIX}; "
                 "configure with -DCMAKE_INSTALL_PREFIX=/usr for a Debian package")
endif()
include(CPack)
