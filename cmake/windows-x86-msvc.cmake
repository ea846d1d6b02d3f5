# 32-bit Windows DLLs with Microsoft-decorated names: clang++ for i686-pc-windows-msvc, lld-link,
# mingw-w64's headers and import libraries.
#   cmake -S . -B build/windows/msvc-x86 -G Ninja --toolchain cmake/windows-x86-msvc.cmake
# -D_X86_: without it mingw-w64's winnt.h stops at PCONTEXT (it keys the architecture on _X86_,
# which its own compiler defines). /safeseh:no: mingw-w64's import objects carry no SEH table.
# See docs/windows.md.
set(CMAKE_SYSTEM_PROCESSOR X86)
set(OLV_WINDOWS_TRIPLE i686-pc-windows-msvc)
set(OLV_MINGW_ROOT /usr/i686-w64-mingw32)
set(OLV_DLLTOOL_MACHINE i386)
set(OLV_WINDOWS_COMPILE_FLAGS "-D_X86_")
set(OLV_WINDOWS_LINK_FLAGS "-Xlinker /machine:x86 -Xlinker /safeseh:no")
include(${CMAKE_CURRENT_LIST_DIR}/windows-msvc-common.cmake)
