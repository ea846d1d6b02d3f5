# 32-bit Windows programs and DLLs with mingw-w64's g++ (windows-mingw-common.cmake), run by
# the 32-bit wine loader (Debian: wine32:i386).
#   cmake -S . -B build/windows/mingw-x86 -G Ninja --toolchain cmake/windows-x86-mingw.cmake
set(CMAKE_SYSTEM_PROCESSOR X86)
set(OLV_MINGW_TRIPLE i686-w64-mingw32)
set(OLV_WINE_NAMES wine)
include(${CMAKE_CURRENT_LIST_DIR}/windows-mingw-common.cmake)
