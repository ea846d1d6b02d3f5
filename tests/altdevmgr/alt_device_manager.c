/* Another device manager, built from include/OLDeviceManager.h alone: it opens any path, logs
 * every call to the file named by OLV_ALT_DM_LOG and answers each command with 0x5A bytes. Put
 * first on the library path, it takes the place of OLDeviceManager without a rebuild. */
#include <stdio.h>
#include <stdlib.h>

#include "OLDeviceManager.h"

static int session;

static FILE* OpenLog(void) {
    const char* name = getenv("OLV_ALT_DM_LOG");
    return name != NULL ? fopen(name, "a") : NULL;
}

static const char* Who(void* handle) {
    return handle == &session ? "session" : "unknown";
}

OLDM_API int OL_OpenDevice(const char* path, void** handle) {
    FILE* log = OpenLog();
    if (log != NULL) {
        fprintf(log, "open %s\n", path);
        fclose(log);
    }
    *handle = &session;
    return 0;
}

OLDM_API int OL_SendCommandToDevice(void* handle, OLDM_ULONG controlCode, void* in,
                                    OLDM_ULONG inLength, void* out, OLDM_ULONG outLength,
                                    OLDM_ULONG* bytesReturned, void* overlapped) {
    OLDM_ULONG i;
    FILE* log = OpenLog();
    if (log != NULL) {
        fprintf(log, "send %s 0x%06lX in=", Who(handle), (unsigned long)controlCode);
        for (i = 0; in != NULL && i < inLength; ++i)
            fprintf(log, i == 0 ? "%02X" : " %02X", ((const unsigned char*)in)[i]);
        fprintf(log, " out=%lu count=%s overlapped=%s\n", (unsigned long)outLength,
                bytesReturned != NULL ? "yes" : "no", overlapped != NULL ? "yes" : "null");
        fclose(log);
    }
    for (i = 0; out != NULL && i < outLength; ++i)
        ((unsigned char*)out)[i] = 0x5A;
    if (bytesReturned != NULL) *bytesReturned = out != NULL ? outLength : 0;
    return 0;
}

OLDM_API int OL_CloseDevice(void* handle) {
    FILE* log = OpenLog();
    if (log != NULL) {
        fprintf(log, "close %s\n", Who(handle));
        fclose(log);
    }
    return 0;
}
