// NDIS driver activation: the registry value "LoadNdis" (REG_DWORD, 1 on, 0 off) under the
// hardware key of the card's device. No command is sent and the driver is not told.
#include "device/bytes.h"
#include "device/device.h"

using namespace olv;

OLVANTRA_API unsigned char OL_VTActivateNdisDriver(OL_ULONG interfaceIndex, int enable) {
    // Every registered interface counts, present or not.
    InterfaceSet set(false);
    if (!set.ok()) return 0;
    SP_DEVICE_INTERFACE_DATA interfaceData = NewInterfaceData();
    if (!EnumInterface(set.get(), interfaceIndex, &interfaceData)) return 0;
    return WithInterfaceDetail(
        set.get(), &interfaceData, [&](const char*, size_t, SP_DEVINFO_DATA* device) {
            HKEY key =
                SetupDiOpenDevRegKey(set.get(), device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_WRITE);
            if (key == nullptr || key == INVALID_HANDLE_VALUE) return static_cast<unsigned char>(0);
            BYTE value[4];
            LeWriter(value, sizeof value).u32(enable != 0 ? 1 : 0);
            LONG status = RegSetValueExA(key, "LoadNdis", 0, REG_DWORD, value, sizeof value);
            RegCloseKey(key);
            return static_cast<unsigned char>(status == ERROR_SUCCESS ? 1 : 0);
        });
}
