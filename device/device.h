// Device access: what discovery, sessions, NDIS activation and the non-volatile memory share.
#ifndef OLVANTRA_DEVICE_DEVICE_H
#define OLVANTRA_DEVICE_DEVICE_H

#include <cstddef>

#include "OLVantraApi.h"
#include "device/heap.h"
#include "device/win_platform.h"

namespace olv {

// {51275229-0ED0-41F8-9B56-0D9395788723}: every enumeration is restricted to this class.
extern const GUID kInterfaceClass;

// SetupDiGetClassDevsA over the interface class: DIGCF_DEVICEINTERFACE, with DIGCF_PRESENT when
// presentOnly. INVALID_HANDLE_VALUE on failure.
HDEVINFO OpenInterfaceSet(bool presentOnly);

// A device information set released on every path.
class InterfaceSet {
  public:
    explicit InterfaceSet(bool presentOnly) : set_(OpenInterfaceSet(presentOnly)) {}
    ~InterfaceSet() {
        if (ok()) SetupDiDestroyDeviceInfoList(set_);
    }
    InterfaceSet(const InterfaceSet&) = delete;
    InterfaceSet& operator=(const InterfaceSet&) = delete;
    bool ok() const { return set_ != nullptr && set_ != INVALID_HANDLE_VALUE; }
    HDEVINFO get() const { return set_; }

  private:
    HDEVINFO set_;
};

// Interface data with its size field set, every other field zero.
SP_DEVICE_INTERFACE_DATA NewInterfaceData();

// SetupDiEnumDeviceInterfaces(set, no device, class, index, interfaceData); a null or invalid
// set or a null interfaceData fails without a call.
bool EnumInterface(HDEVINFO set, DWORD index, SP_DEVICE_INTERFACE_DATA* interfaceData);

// The required size of the interface's detail record, 0 when the platform reports none.
DWORD RequiredDetailSize(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData);

// Queries the interface's detail record together with its device information element and hands
// them to use(path, pathCapacity, device), pathCapacity being the most bytes the path may span
// in the record. Result 0 without calling use when the required size is 0, the record cannot be
// allocated or the query fails; else what use returns. The record is freed before returning.
template <typename Use>
unsigned char WithInterfaceDetail(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interfaceData, Use use) {
    DWORD required = RequiredDetailSize(set, interfaceData);
    if (required == 0) return 0;
    // Never smaller than the record's fixed part, whose size field is written below.
    DWORD size = required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)
                     ? static_cast<DWORD>(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
                     : required;
    HeapBlock block(size);
    if (!block.ok()) return 0;
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(block.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof(SP_DEVINFO_DATA);
    if (!SetupDiGetDeviceInterfaceDetailA(set, interfaceData, detail, size, nullptr, &device))
        return 0;
    constexpr size_t kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    return use(static_cast<const char*>(detail->DevicePath), size - kPathOffset, &device);
}

// Copies the device path of the present interface at index into buffer (length bytes, the
// rest filled with zeros, always terminated). 1 on success, 0 on failure.
unsigned char LookUpInterfacePath(unsigned char index, char* buffer, OL_ULONG length);

// Bounded copy of a device path: at most length - 1 bytes of source (which spans at most
// sourceCapacity bytes), never half of a double-byte character of the ANSI code page: a lead
// byte whose trail byte would not fit is written as zero. The rest of buffer, buffer[length - 1]
// included, is zero. length must not be 0.
void CopyDevicePath(char* buffer, size_t length, const char* source, size_t sourceCapacity);

// One non-volatile memory transfer, command 0x222218.
unsigned char NvramTransfer(void* session, unsigned char operation, unsigned char location1,
                            unsigned char location2, unsigned char writeLength,
                            const unsigned char* writeData, unsigned char readLength,
                            unsigned char* readBuffer, unsigned char* readCount);

} // namespace olv

#endif
