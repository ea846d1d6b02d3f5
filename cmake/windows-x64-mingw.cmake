# 64-bit Windows programs and DLLs with mingw-w64's g++ (GNU ABI, libstdc++): the device manager
# OLDeviceManager.dll, whose interface has C linkage so that its ABI does not depend on the
# compiler, and the test program that runs under wine. OLVantraApi.dll itself is built with
# windows-x64-msvc.cmake, for its Microsoft-decorated names.
#   cmake -S . -B build/windows/mingw-x64 -G Ninja --toolchain cmake/windows-x64-mingw.cmake
# The posix thread model: the device manager uses std::mutex and std::shared_mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# printf with C99 formats (%zu), checked as such by -Wformat.
set(CMAKE_C_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1")
set(CMAKE_CXX_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1")
# libstdc++, libgcc and winpthread linked in, so that the DLLs need nothing beyond Windows.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The wine64 loader for the tests (tests/windows/run-wine.sh); Debian keeps it off the PATH.
find_program(OLV_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine NO_CMAKE_FIND_ROOT_PATH)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
