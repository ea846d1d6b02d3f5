#include "interfaces.h"

#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <setupapi.h>
#else
#include "platform/setupapi_standin.h"
#endif

namespace olvt {

namespace {

// {51275229-0ED0-41F8-9B56-0D9395788723}: the card's device-interface class.
const GUID kInterfaceClass = {
    0x51275229, 0x0ED0, 0x41F8, {0x9B, 0x56, 0x0D, 0x93, 0x95, 0x78, 0x87, 0x23}};
constexpr DWORD kMaxText = 4096;

json Property(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property) {
    std::vector<BYTE> buffer(kMaxText, 0);
    DWORD type = 0, needed = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(set, device, property, &type, buffer.data(),
                                           static_cast<DWORD>(buffer.size() - 1), &needed))
        return nullptr;
    buffer.back() = 0;
    return std::string(reinterpret_cast<const char*>(buffer.data()));
}

} // namespace

json InterfaceNames() {
    json names = json::array();
    HDEVINFO set = SetupDiGetClassDevsA(&kInterfaceClass, nullptr, nullptr,
                                        DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return names;
    for (DWORD index = 0; index < 256; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kInterfaceClass, index, &data)) break;
        DWORD needed = 0;
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr);
        json entry = {{"path", nullptr}, {"friendlyName", nullptr}, {"description", nullptr}};
        if (needed >= sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) && needed <= 64 * 1024) {
            std::vector<unsigned char> block(needed + 1, 0);
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(block.data());
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            SP_DEVINFO_DATA device{};
            device.cbSize = sizeof device;
            if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, &device)) {
                entry["path"] = std::string(detail->DevicePath);
                entry["friendlyName"] = Property(set, &device, SPDRP_FRIENDLYNAME);
                entry["description"] = Property(set, &device, SPDRP_DEVICEDESC);
            }
        }
        names.push_back(entry);
    }
    SetupDiDestroyDeviceInfoList(set);
    return names;
}

} // namespace olvt
