# 64-bit Windows DLLs with Microsoft-decorated names: clang++ for x86_64-pc-windows-msvc,
# lld-link, mingw-w64's headers and import libraries.
#   cmake -S . -B build/windows/msvc-x64 -G Ninja --toolchain cmake/windows-x64-msvc.cmake
# See docs/windows.md.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(OLV_WINDOWS_TRIPLE x86_64-pc-windows-msvc)
set(OLV_MINGW_ROOT /usr/x86_64-w64-mingw32)
set(OLV_DLLTOOL_MACHINE i386:x86-64)
include(${CMAKE_CURRENT_LIST_DIR}/windows-msvc-common.cmake)
