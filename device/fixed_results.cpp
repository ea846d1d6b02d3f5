// Operations that answer with a fixed result: they send nothing, write none of their
// out-parameters and call no callback.
#include "device/call.h"

using namespace olv;

OLVANTRA_API unsigned char OL_VTResetInterface(void*) {
    return 1;
}

OLVANTRA_API unsigned char OL_VTLockDevice(void*, eDeviceLockGroup) {
    return 0;
}

OLVANTRA_API unsigned char OL_VTUnlockDevice(void*) {
    return 0;
}

OLVANTRA_API unsigned char OL_VTDownloadFirmware(void* session, unsigned char*, OL_ULONG, OL_ULONG,
                                                 OL_ULONG*, OL_FirmwareCallback callback,
                                                 OL_ULONG) {
    if (IsInvalidSession(session) || callback == nullptr) return 0;
    return 1;
}

OLVANTRA_API unsigned char OL_VTDownloadStatus(void*, OL_ULONG, OL_ULONG*) {
    return 1;
}
