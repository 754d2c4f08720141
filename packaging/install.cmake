# Install layout and the Debian package.
#
#   cmake -S . -B build -DCMAKE_INSTALL_PREFIX=/usr && cmake --build build
#   cmake --install build            # or: (cd build && cpack) for the Debian packages
#
# Two packages come from one tree, each from its own install component:
#   celsiva         (component window) the window, its bitmaps, desktop entry,
#                   icons and metainfo
#   celsiva-logger  (component logger) the headless logger and its systemd
#                   units; no GUI library
# cmake --install installs both; --component window or logger one of them.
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

# Documentation of one package in share/doc/<package>: the licence in the
# machine-readable Debian format and the changelog made from the version
# history at install time (so a package built later from the same build
# directory still lists every commit).
function(celsiva_install_docs component package)
  set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${package})
  set(changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog-${component}.gz)
  install(FILES ${CELSIVA_PACKAGING_DIR}/copyright DESTINATION ${doc_dir} COMPONENT ${component})
  install(CODE "
    execute_process(
      COMMAND bash \"${CELSIVA_PACKAGING_DIR}/make_changelog.sh\" \"${CMAKE_SOURCE_DIR}\"
              \"${PROJECT_VERSION}\" \"${CELSIVA_PACKAGE_MAINTAINER}\" \"${changelog}\"
      RESULT_VARIABLE celsiva_changelog_rc)
    if(NOT celsiva_changelog_rc EQUAL 0)
      message(FATAL_ERROR \"make_changelog.sh failed: \${celsiva_changelog_rc}\")
    endif()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${doc_dir}\" TYPE FILE
         RENAME changelog.gz
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         FILES \"${changelog}\")
  " COMPONENT ${component})
endfunction()

# A manual page of section 1, its version filled in, gzipped as Debian wants.
set(CELSIVA_VERSION ${PROJECT_VERSION})
function(celsiva_install_manpage component name)
  configure_file(${CELSIVA_PACKAGING_DIR}/${name}.1 ${CMAKE_CURRENT_BINARY_DIR}/${name}.1 @ONLY)
  execute_process(COMMAND gzip -9n -f -k ${CMAKE_CURRENT_BINARY_DIR}/${name}.1 RESULT_VARIABLE man_rc)
  if(NOT man_rc EQUAL 0)
    message(FATAL_ERROR "cannot compress the manual page ${name}.1 (gzip)")
  endif()
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT ${component})
endfunction()

# --- the window (package celsiva) -------------------------------------------
install(TARGETS celsiva RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT window)

# Where FindIconDirectory() looks when the working directory has no Ikony.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/Ikony/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/celsiva/Ikony COMPONENT window
  FILES_MATCHING PATTERN "*.bmp")

install(FILES ${CELSIVA_PACKAGING_DIR}/celsiva.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT window)
install(FILES ${CELSIVA_PACKAGING_DIR}/io.github.celsiva.Celsiva.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT window)
foreach(size 16x16 32x32 48x48)
  install(FILES ${CELSIVA_PACKAGING_DIR}/icons/${size}/celsiva.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps COMPONENT window)
endforeach()
install(FILES ${CELSIVA_PACKAGING_DIR}/icons/scalable/celsiva.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT window)
celsiva_install_docs(window celsiva)
celsiva_install_manpage(window celsiva)

# --- the headless logger (package celsiva-logger) ---------------------------
install(TARGETS celsiva-logger RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT logger)
# The system and the user unit, both named celsiva-logger.service, where
# systemd looks for a package's units (lib/systemd, not the multiarch
# library directory). They start /usr/bin/celsiva-logger.
install(FILES ${CELSIVA_PACKAGING_DIR}/celsiva-logger.service
  DESTINATION lib/systemd/system COMPONENT logger)
install(FILES ${CELSIVA_PACKAGING_DIR}/celsiva-logger-user.service
  DESTINATION lib/systemd/user RENAME celsiva-logger.service
  COMPONENT logger)
install(FILES ${CELSIVA_PACKAGING_DIR}/celsiva.conf
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/celsiva-logger/examples COMPONENT logger)
celsiva_install_docs(logger celsiva-logger)
celsiva_install_manpage(logger celsiva-logger)

# The thermometer simulator (celsiva-sim) is a development and test tool that
# needs a pseudo-terminal set up by the developer scripts; it is deliberately
# not installed.

# --- Debian package ---------------------------------------------------------
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "celsiva")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Celsiva developers")
# One package per component, each with only its component's files.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL window logger)
set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME "celsiva")
set(CPACK_DEBIAN_LOGGER_PACKAGE_NAME "celsiva-logger")
# The toolkit's translations: its own buttons and dialogs in the user's language.
set(CPACK_DEBIAN_WINDOW_PACKAGE_RECOMMENDS "wx3.2-i18n")
# Both are built from the source package celsiva, whose changelog they carry.
set(CPACK_DEBIAN_LOGGER_PACKAGE_SOURCE "celsiva")
# Each description opens with its own summary line. CPack would put one
# shared CPACK_PACKAGE_DESCRIPTION_SUMMARY in front of both, so that stays
# unset.
set(CPACK_DEBIAN_WINDOW_DESCRIPTION
  "host program for an eight-channel PC thermometer\n\
Celsiva finds an eight-channel PC thermometer on a serial (COM) port, collects\n\
its readings into a numbered table, draws the temperature curves of the eight\n\
sensors and saves the measurements to a text file and loads them back.\n\
The user interface is in Polish.")
set(CPACK_DEBIAN_LOGGER_DESCRIPTION
  "records an eight-channel PC thermometer without a window\n\
celsiva-logger finds an eight-channel PC thermometer on a serial (COM) port\n\
and records every reading into the measurement files of the Celsiva window,\n\
as a systemd service (system or user unit) or in a terminal. It can hand the\n\
readings on to an MQTT broker (with Home Assistant discovery), to standard\n\
output in the line protocol of time-series databases, and to a Prometheus\n\
textfile. It needs no graphical desktop.")
set(CPACK_PACKAGE_CONTACT "${CELSIVA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CELSIVA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "science")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Runtime dependencies come from dpkg-shlibdeps (package dpkg-dev), never by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The MQTT and web libraries are opened at run time, out of dpkg-shlibdeps'
# sight: their packages are the ones that hold the sonames built against.
function(celsiva_package_of out soname)
  find_library(CELSIVA_FILE_OF_${soname} NAMES ${soname})
  set(package "")
  if(CELSIVA_FILE_OF_${soname})
    file(REAL_PATH "${CELSIVA_FILE_OF_${soname}}" real)
    execute_process(COMMAND dpkg-query -S "${real}" OUTPUT_VARIABLE owner ERROR_QUIET RESULT_VARIABLE failed)
    if(NOT failed)
      string(REGEX REPLACE "^([^:]+):.*" "\\1" package "${owner}")
      string(STRIP "${package}" package)
    endif()
  endif()
  if(NOT package)
    message(STATUS "Celsiva: no Debian package holds ${soname}; the packages will not depend on it")
  endif()
  set(${out} "${package}" PARENT_SCOPE)
endfunction()
if(CELSIVA_MOSQUITTO_SONAME AND CELSIVA_MICROHTTPD_SONAME)
  celsiva_package_of(mosquitto_package ${CELSIVA_MOSQUITTO_SONAME})
  celsiva_package_of(microhttpd_package ${CELSIVA_MICROHTTPD_SONAME})
  # The window publishes to MQTT; the logger also serves the web view.
  set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "${mosquitto_package}")
  string(JOIN ", " CPACK_DEBIAN_LOGGER_PACKAGE_DEPENDS ${mosquitto_package} ${microhttpd_package})
endif()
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
