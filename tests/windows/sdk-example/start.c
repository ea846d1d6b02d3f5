/* The console start-up of the Microsoft C runtime, which mingw-w64's libraries do not give a
   program of the *-pc-windows-msvc target: msvcrt.dll sets itself up when it loads, so the
   start-up only runs main and exits with its status. */
#include <windows.h>

int main(void);

void mainCRTStartup(void) {
    ExitProcess((UINT)main());
}
