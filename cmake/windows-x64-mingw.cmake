# 64-bit Windows programs and DLLs with mingw-w64's g++ (windows-mingw-common.cmake).
#   cmake -S . -B build/windows/mingw-x64 -G Ninja --toolchain cmake/windows-x64-mingw.cmake
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(OLV_MINGW_TRIPLE x86_64-w64-mingw32)
set(OLV_WINE_NAMES wine64 wine)
include(${CMAKE_CURRENT_LIST_DIR}/windows-mingw-common.cmake)
