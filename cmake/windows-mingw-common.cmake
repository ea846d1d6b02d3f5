# Shared part of the mingw-w64 toolchains (windows-x64-mingw.cmake, windows-x86-mingw.cmake):
# Windows programs and DLLs with mingw-w64's g++ (GNU ABI, libstdc++): the device manager
# OLDeviceManager.dll, whose interface has C linkage so that its ABI does not depend on the
# compiler, and the test program that runs under wine. OLVantraApi.dll itself is built with the
# Microsoft-ABI toolchains (windows-*-msvc.cmake), for its Microsoft-decorated names.
#
# The including file sets OLV_MINGW_TRIPLE, CMAKE_SYSTEM_PROCESSOR and OLV_WINE_NAMES (the wine
# loaders that run its programs, in order of preference).
# The posix thread model: the device manager uses std::mutex and std::shared_mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${OLV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OLV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${OLV_MINGW_TRIPLE}-windres)

# printf with C99 formats (%zu), checked as such by -Wformat.
set(CMAKE_C_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1")
set(CMAKE_CXX_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1")
# libstdc++, libgcc and winpthread linked in, so that the DLLs need nothing beyond Windows.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The wine loader for the tests (tests/windows/run-wine.sh); Debian keeps it off the PATH.
find_program(OLV_WINE NAMES ${OLV_WINE_NAMES} PATHS /usr/lib/wine /usr/lib64/wine
             NO_CMAKE_FIND_ROOT_PATH)

set(CMAKE_FIND_ROOT_PATH /usr/${OLV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
