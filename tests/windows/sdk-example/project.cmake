# Injected into the examples' project (CMAKE_PROJECT_INCLUDE) for the Microsoft-ABI build under
# wine: the C runtime's console start-up and <cstdio>, which mingw-w64 gives only to its own
# compiler; a program built with the Microsoft toolchain has both from its C runtime.
enable_language(C)
add_library(olv_msvc_start STATIC ${CMAKE_CURRENT_LIST_DIR}/start.c)
include_directories(SYSTEM ${CMAKE_CURRENT_LIST_DIR}/include)
# printf and fprintf of msvcrt.dll itself, not mingw-w64's own (which its compiler links in).
add_compile_definitions(__USE_MINGW_ANSI_STDIO=0)
link_libraries(olv_msvc_start)
