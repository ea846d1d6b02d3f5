// Sessions: opening an interface by its index and closing it, through OLDeviceManager.
#include "OLDeviceManager.h"
#include "device/call.h"
#include "device/device.h"

using namespace olv;

OLVANTRA_API unsigned char OL_VTOpenInterfaceSession(unsigned char interfaceIndex, void** session) {
    if (session == nullptr) return 0;
    *session = InvalidSession();
    char path[256];
    if (LookUpInterfacePath(interfaceIndex, path, sizeof path) == 0) return 0;
    // The device manager leaves the handle at all ones when it cannot open; its result is not
    // looked at.
    OL_OpenDevice(path, session);
    return IsInvalidSession(*session) ? 0 : 1;
}

OLVANTRA_API unsigned char OL_VTCloseInterfaceSession(void* session) {
    if (session == nullptr || IsInvalidSession(session)) return 1;
    return OL_CloseDevice(session) == 0 ? 1 : 0;
}
