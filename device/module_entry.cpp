// The module entry that the Windows loader calls on process and thread attach and detach: it
// reports success and does nothing of its own.
#if defined(_WIN32)
#include "device/win_platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
#endif
