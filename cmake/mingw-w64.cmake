# Cross-building the Windows program with Debian's MinGW-w64 (the variant
# with POSIX threads, which the C++ standard library's threads need).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#         -DwxWidgets_CONFIG_EXECUTABLE=<toolkit prefix>/bin/wx-config
# (packaging/windows/build_toolkit.sh makes the toolkit; ./dev.sh windows does all).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CELSIVA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CELSIVA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CELSIVA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${CELSIVA_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${CELSIVA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# One self-contained program: no MinGW runtime DLLs to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# The toolkit's own prefix holds libraries too (its regex library, libpng).
if(wxWidgets_CONFIG_EXECUTABLE)
  get_filename_component(_celsiva_wx_bin "${wxWidgets_CONFIG_EXECUTABLE}" DIRECTORY)
  get_filename_component(_celsiva_wx_prefix "${_celsiva_wx_bin}" DIRECTORY)
  list(APPEND CMAKE_FIND_ROOT_PATH "${_celsiva_wx_prefix}")
endif()
