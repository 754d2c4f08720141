# Windows resources and packages of the window program (MinGW-w64 builds).
#
#   include(packaging/windows/windows.cmake)
#   celsiva_windows_resources(celsiva)   icon "aaaa", version information and
#                                        the application manifest, linked in
#   celsiva_windows_packages(celsiva)    target windows-packages: the installer
#                                        and the zip in <build>/packages
#                                        (makensis, zip); with tests on, the
#                                        ctest tests windows_packages and
#                                        windows_installer (wine64, Xvfb)

enable_language(RC)

set(CELSIVA_WINDOWS_DIR ${CMAKE_CURRENT_LIST_DIR})

function(celsiva_windows_resources target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/windows-resources)
  # FILEVERSION wants four numbers: 1.1 becomes 1,1,0,0.
  set(parts ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} ${PROJECT_VERSION_PATCH} ${PROJECT_VERSION_TWEAK})
  set(numbers "")
  foreach(p IN LISTS parts)
    if(p STREQUAL "")
      set(p 0)
    endif()
    list(APPEND numbers ${p})
  endforeach()
  list(LENGTH numbers n)
  while(n LESS 4)
    list(APPEND numbers 0)
    math(EXPR n "${n} + 1")
  endwhile()
  string(REPLACE ";" "," CELSIVA_VERSION_COMMAS "${numbers}")
  # The resource script names the icon and the manifest without a path, so
  # they are copied beside it.
  configure_file(${CELSIVA_WINDOWS_DIR}/celsiva.rc.in ${dir}/celsiva.rc @ONLY)
  configure_file(${CELSIVA_WINDOWS_DIR}/celsiva.ico ${dir}/celsiva.ico COPYONLY)
  configure_file(${CELSIVA_WINDOWS_DIR}/celsiva.exe.manifest ${dir}/celsiva.exe.manifest COPYONLY)
  set_source_files_properties(${dir}/celsiva.rc PROPERTIES
    OBJECT_DEPENDS "${dir}/celsiva.ico;${dir}/celsiva.exe.manifest")
  target_sources(${target} PRIVATE ${dir}/celsiva.rc)
endfunction()

function(celsiva_windows_packages target)
  set(out ${CMAKE_BINARY_DIR}/packages)
  set(make ${CELSIVA_WINDOWS_DIR}/make_packages.sh)
  add_custom_target(windows-packages
    COMMAND bash ${make} $<TARGET_FILE:${target}> ${out} ${PROJECT_VERSION}
    DEPENDS ${target}
    COMMENT "Windows installer and zip in ${out}"
    USES_TERMINAL)
  if(CELSIVA_BUILD_TESTS)
    add_test(NAME windows_packages
      COMMAND bash ${make} $<TARGET_FILE:${target}> ${out} ${PROJECT_VERSION})
    set_tests_properties(windows_packages PROPERTIES FIXTURES_SETUP windows_packages)
    add_test(NAME windows_installer
      COMMAND bash ${CELSIVA_WINDOWS_DIR}/test_installer.sh
              ${out}/celsiva-${PROJECT_VERSION}-setup.exe ${out}/celsiva-${PROJECT_VERSION}-win64.zip)
    set_tests_properties(windows_installer PROPERTIES FIXTURES_REQUIRED windows_packages TIMEOUT 600)
  endif()
endfunction()
