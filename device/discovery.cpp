// Device discovery: the interface set, enumeration, path lookup and the interface count.
#include <cstring>

#include "device/device.h"

namespace olv {

const GUID kInterfaceClass = {
    0x51275229, 0x0ED0, 0x41F8, {0x9B, 0x56, 0x0D, 0x93, 0x95, 0x78, 0x87, 0x23}};

HDEVINFO OpenInterfaceSet(bool presentOnly) {
    DWORD flags = presentOnly ? DIGCF_DEVICEINTERFACE | DIGCF_PRESENT : DIGCF_DEVICEINTERFACE;
    return SetupDiGetClassDevsA(&kInterfaceClass, nullptr, nullptr, flags);
}

SP_DEVICE_INTERFACE_DATA NewInterfaceData() {
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
    return data;
}

bool EnumInterface(HDEVINFO set, DWORD index, SP_DEVICE_INTERFACE_DATA* interfaceData) {
    if (set == nullptr || set == INVALID_HANDLE_VALUE || interfaceData == nullptr) return false;
    return SetupDiEnumDeviceInterfaces(set, nullptr, &kInterfaceClass, index, interfaceData) !=
           FALSE;
}

DWORD RequiredDetailSize(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData) {
    DWORD required = 0;
    // Fails with ERROR_INSUFFICIENT_BUFFER by design; only the size matters.
    SetupDiGetDeviceInterfaceDetailA(set, interfaceData, nullptr, 0, &required, nullptr);
    return required;
}

void CopyDevicePath(char* buffer, size_t length, const char* source, size_t sourceCapacity) {
    const size_t limit = length - 1; // the last position holds the terminator
    size_t i = 0;
    while (i < limit && i < sourceCapacity && source[i] != '\0') {
        if (IsDBCSLeadByte(static_cast<BYTE>(source[i]))) {
            if (i + 1 >= limit || i + 1 >= sourceCapacity || source[i + 1] == '\0') break;
            buffer[i] = source[i];
            buffer[i + 1] = source[i + 1];
            i += 2;
        } else {
            buffer[i] = source[i];
            ++i;
        }
    }
    std::memset(buffer + i, 0, length - i);
}

unsigned char LookUpInterfacePath(unsigned char index, char* buffer, OL_ULONG length) {
    if (buffer == nullptr || length == 0) return 0;
    InterfaceSet set(true);
    if (!set.ok()) return 0;
    SP_DEVICE_INTERFACE_DATA interfaceData = NewInterfaceData();
    if (!EnumInterface(set.get(), index, &interfaceData)) return 0;
    return WithInterfaceDetail(
        set.get(), &interfaceData,
        [&](const char* path, size_t pathCapacity, SP_DEVINFO_DATA* device) -> unsigned char {
            // A device is opened only when it has a friendly name and a description, each of
            // at most 256 bytes; both are read, neither is used.
            BYTE scratch[256];
            BOOL named = SetupDiGetDeviceRegistryPropertyA(
                set.get(), device, SPDRP_FRIENDLYNAME, nullptr, scratch, sizeof scratch, nullptr);
            BOOL described = SetupDiGetDeviceRegistryPropertyA(
                set.get(), device, SPDRP_DEVICEDESC, nullptr, scratch, sizeof scratch, nullptr);
            if (named == FALSE || described == FALSE) return 0;
            CopyDevicePath(buffer, length, path, pathCapacity);
            return 1;
        });
}

} // namespace olv

using namespace olv;

OLVANTRA_API unsigned char OL_VTGetInterfaceNumber(unsigned char* count) {
    if (count == nullptr) return 0;
    InterfaceSet set(true);
    if (!set.ok()) return 0;
    SP_DEVICE_INTERFACE_DATA interfaceData = NewInterfaceData();
    // The count is one byte: beyond 255 interfaces it stays at 255.
    DWORD found = 0;
    while (found < 255 && EnumInterface(set.get(), found, &interfaceData))
        ++found;
    *count = static_cast<unsigned char>(found);
    return 1;
}
