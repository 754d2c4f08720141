# Install layout and the Debian package.
#
#   cmake -S . -B build -DCMAKE_INSTALL_PREFIX=/usr && cmake --build build
#   cmake --install build            # or: (cd build && cpack) for celsiva_<version>_<arch>.deb
#
# The program looks for its toolbar bitmaps in <datadir>/celsiva/Ikony, a path
# compiled in from CMAKE_INSTALL_PREFIX; the package therefore installs under
# that same prefix. Build packages with the prefix /usr.

set(CELSIVA_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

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
set(CPACK_PACKAGE_CONTACT "Celsiva developers")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Celsiva developers")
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
