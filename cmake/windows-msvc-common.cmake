# Shared part of the Microsoft-ABI toolchains (windows-x64-msvc.cmake, windows-x86-msvc.cmake):
# clang++ emits Microsoft-decorated names for the *-pc-windows-msvc target, compiles against
# mingw-w64's Windows headers and links with lld-link against mingw-w64's import libraries.
#
# The including file sets OLV_WINDOWS_TRIPLE, OLV_MINGW_ROOT, CMAKE_SYSTEM_PROCESSOR and, where
# the target needs them, OLV_WINDOWS_COMPILE_FLAGS and OLV_WINDOWS_LINK_FLAGS.
#
# There is no Microsoft C++ standard library here. The library's own code uses only the C
# library, and msvc-include/ gives it the C++ forms of the C headers it includes (<cstring>,
# <cstdlib>, <cstdint>, <cstddef>); any other standard header fails to compile on purpose. The
# device manager (devmgr/) needs the C++ standard library and is built with mingw-w64 instead
# (windows-x64-mingw.cmake); this build links against an import library made from
# OLDeviceManager.def.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${OLV_WINDOWS_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${OLV_WINDOWS_TRIPLE})
set(CMAKE_LINKER lld-link)
set(CMAKE_AR llvm-ar)
set(CMAKE_RANLIB llvm-ranlib)
set(CMAKE_RC_COMPILER llvm-rc)
set(CMAKE_MT llvm-mt)
find_program(OLV_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
find_program(OLV_READOBJ NAMES llvm-readobj llvm-readobj-14 REQUIRED)

# The compiler checks of project() cannot link a program: there is no C runtime start-up here.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# -fgnuc-version: mingw-w64's headers drop __attribute__ and their intrinsics without it.
# -nostdlibinc: only the compiler's own headers, mingw-w64's and the C++ forms of msvc-include/.
# -fno-exceptions: the library throws nothing and there is no C++ runtime to unwind with.
# -Wglobal-constructors, -Wexit-time-destructors: nothing would run them without a C runtime
#  start-up, so the library must need none (with -Werror these are errors).
set(_olv_flags "-fgnuc-version=12 -nostdlibinc -isystem ${CMAKE_CURRENT_LIST_DIR}/msvc-include \
-isystem ${OLV_MINGW_ROOT}/include -fno-exceptions -fno-rtti -Wglobal-constructors \
-Wexit-time-destructors ${OLV_WINDOWS_COMPILE_FLAGS}")
set(CMAKE_C_FLAGS_INIT "${_olv_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_olv_flags}")

# Import libraries: mingw-w64's libNAME.a under the names lld-link looks for (NAME.lib), in a
# folder of the build tree, so that -lsetupapi and the compiler's /DEFAULTLIB:msvcrt find them.
set(OLV_IMPORT_LIBS_DIR ${CMAKE_BINARY_DIR}/mingw-import-libs)
file(MAKE_DIRECTORY ${OLV_IMPORT_LIBS_DIR})
foreach(_olv_lib kernel32 msvcrt setupapi advapi32)
  file(CREATE_LINK ${OLV_MINGW_ROOT}/lib/lib${_olv_lib}.a ${OLV_IMPORT_LIBS_DIR}/${_olv_lib}.lib
       SYMBOLIC)
endforeach()
# The compile flags reach the link step too; the compiler need not remark that it ignores them.
set(_olv_link "-Wno-unused-command-line-argument -Xlinker /libpath:${OLV_IMPORT_LIBS_DIR} \
${OLV_WINDOWS_LINK_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_olv_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_olv_link}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_olv_link}")
set(CMAKE_C_STANDARD_LIBRARIES "-lkernel32" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "-lkernel32" CACHE STRING "" FORCE)

# The project's switch for this build (CMakeLists.txt): no C++ standard library, so the device
# manager is imported (ImportedDeviceManager.cmake) and the DLL is entered at its DllMain.
set(OLV_WITHOUT_CXX_STDLIB ON)

set(CMAKE_FIND_ROOT_PATH ${OLV_MINGW_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
