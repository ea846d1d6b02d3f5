// The pcsc-lite IFD handler (ifdhandler.h, version 3): one short function per entry point, each
// a translation onto the library's smart-card operations; capabilities from one table.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <reader.h>

#include "driver.h"

using namespace olvifd;

namespace {

// Power-on modes of the reader: cold reset (class A, 5 V) and warm reset.
constexpr unsigned char kColdReset = 0;
constexpr unsigned char kWarmReset = 7;

// The driver's version as SCARD_ATTR_VENDOR_IFD_VERSION codes it: 0xMMmmbbbb.
constexpr uint32_t kVersion = (OLV_VERSION_MAJOR << 24) | (OLV_VERSION_MINOR << 16) |
                              OLV_VERSION_PATCH;

enum class Kind { Byte, Word, Text, Function, Atr };
struct Capability {
    DWORD tag;
    Kind kind;
    uint32_t value;
    const char* text;
    void* function;
};

const Capability kCapabilities[] = {
    {TAG_IFD_ATR, Kind::Atr, 0, nullptr, nullptr},
    {SCARD_ATTR_ATR_STRING, Kind::Atr, 0, nullptr, nullptr},
    {TAG_IFD_SIMULTANEOUS_ACCESS, Kind::Byte, kReaders, nullptr, nullptr},
    // Calls for different readers may come at once; the driver makes them one at a time.
    {TAG_IFD_THREAD_SAFE, Kind::Byte, 1, nullptr, nullptr},
    {TAG_IFD_SLOTS_NUMBER, Kind::Byte, 1, nullptr, nullptr},
    {TAG_IFD_SLOT_THREAD_SAFE, Kind::Byte, 0, nullptr, nullptr},
    {TAG_IFD_POLLING_THREAD_KILLABLE, Kind::Byte, 0, nullptr, nullptr},
    {TAG_IFD_POLLING_THREAD_WITH_TIMEOUT, Kind::Function, 0, nullptr,
     reinterpret_cast<void*>(&WaitForCardEvent)},
    {TAG_IFD_STOP_POLLING_THREAD, Kind::Function, 0, nullptr,
     reinterpret_cast<void*>(&StopCardEvents)},
    {SCARD_ATTR_VENDOR_NAME, Kind::Text, 0, "OLVantra", nullptr},
    {SCARD_ATTR_VENDOR_IFD_TYPE, Kind::Text, 0, "OLVantra receiver card reader", nullptr},
    {SCARD_ATTR_VENDOR_IFD_VERSION, Kind::Word, kVersion, nullptr, nullptr},
    {SCARD_ATTR_MAXINPUT, Kind::Word, kMaxCommand, nullptr, nullptr},
};

RESPONSECODE Put(const void* bytes, DWORD length, PDWORD capacity, PUCHAR value) {
    if (*capacity < length) return IFD_ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(value, bytes, length);
    *capacity = length;
    return IFD_SUCCESS;
}

// The device name "olvantra:N": receiver interface index N, decimal, 0 to 255. (pcscd takes a
// device name without a colon for a file that must exist.)
bool InterfaceIndex(const char* name, unsigned long* index) {
    static const char kScheme[] = "olvantra:";
    if (name == nullptr || std::strncmp(name, kScheme, sizeof kScheme - 1) != 0) return false;
    const char* digits = name + sizeof kScheme - 1;
    if (digits[0] < '0' || digits[0] > '9' || std::strlen(digits) > 3) return false;
    char* end = nullptr;
    *index = std::strtoul(digits, &end, 10);
    return *end == '\0' && *index <= 255;
}

RESPONSECODE Open(DWORD lun, unsigned long index) {
    std::lock_guard<std::mutex> lock(DriverLock());
    Reader* reader = FindReader(lun);
    if (reader == nullptr) return IFD_COMMUNICATION_ERROR;
    return OpenReader(*reader, index);
}

} // namespace

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    unsigned long index = 0;
    if (!InterfaceIndex(DeviceName, &index)) return IFD_NO_SUCH_DEVICE;
    return Open(Lun, index);
}

RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel) {
    if (Channel > 255) return IFD_NO_SUCH_DEVICE;
    return Open(Lun, Channel);
}

RESPONSECODE IFDHCloseChannel(DWORD Lun) {
    std::unique_lock<std::mutex> lock(DriverLock());
    Reader* reader = FindReader(Lun);
    if (reader == nullptr || !reader->open) return IFD_COMMUNICATION_ERROR;
    CloseReader(*reader, lock);
    return IFD_SUCCESS;
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
    std::lock_guard<std::mutex> lock(DriverLock());
    Reader* reader = FindReader(Lun);
    if (reader == nullptr || Length == nullptr || Value == nullptr) return IFD_COMMUNICATION_ERROR;
    for (const Capability& c : kCapabilities) {
        if (c.tag != Tag) continue;
        switch (c.kind) {
        case Kind::Byte: {
            unsigned char byte = static_cast<unsigned char>(c.value);
            return Put(&byte, 1, Length, Value);
        }
        case Kind::Word:
            return Put(&c.value, sizeof c.value, Length, Value);
        case Kind::Text:
            return Put(c.text, static_cast<DWORD>(std::strlen(c.text)), Length, Value);
        case Kind::Function:
            return Put(&c.function, sizeof c.function, Length, Value);
        case Kind::Atr:
            return Put(reader->atr, reader->atrLength, Length, Value);
        }
    }
    return IFD_ERROR_TAG;
}

RESPONSECODE IFDHSetCapabilities(DWORD, DWORD, DWORD, PUCHAR) {
    return IFD_NOT_SUPPORTED;
}

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags, UCHAR PTS1,
                                       UCHAR PTS2, UCHAR) {
    std::lock_guard<std::mutex> lock(DriverLock());
    Reader* reader = FindReader(Lun);
    if (reader == nullptr || !reader->open) return IFD_COMMUNICATION_ERROR;
    return SelectProtocol(*reader, Protocol, Flags, PTS1, PTS2);
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    std::lock_guard<std::mutex> lock(DriverLock());
    Reader* reader = FindReader(Lun);
    DWORD capacity = AtrLength != nullptr ? *AtrLength : 0;
    if (AtrLength != nullptr) *AtrLength = 0;
    if (reader == nullptr || !reader->open) return IFD_COMMUNICATION_ERROR;
    RESPONSECODE rc;
    switch (Action) {
    case IFD_POWER_DOWN:
        return PowerDown(*reader);
    case IFD_POWER_UP:
        rc = PowerUp(*reader, kColdReset);
        break;
    case IFD_RESET:
        rc = PowerUp(*reader, reader->powered ? kWarmReset : kColdReset);
        break;
    default:
        return IFD_NOT_SUPPORTED;
    }
    if (rc != IFD_SUCCESS) return rc;
    if (Atr != nullptr && AtrLength != nullptr) {
        if (capacity < reader->atrLength) return IFD_ERROR_INSUFFICIENT_BUFFER;
        std::memcpy(Atr, reader->atr, reader->atrLength);
        *AtrLength = reader->atrLength;
    }
    return IFD_SUCCESS;
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer,
                               DWORD TxLength, PUCHAR RxBuffer, PDWORD RxLength,
                               PSCARD_IO_HEADER RecvPci) {
    std::lock_guard<std::mutex> lock(DriverLock());
    Reader* reader = FindReader(Lun);
    if (RxLength == nullptr) return IFD_COMMUNICATION_ERROR;
    if (reader == nullptr || !reader->open || TxBuffer == nullptr || RxBuffer == nullptr) {
        *RxLength = 0;
        return IFD_COMMUNICATION_ERROR;
    }
    if (RecvPci != nullptr) RecvPci->Protocol = SendPci.Protocol;
    return Transmit(*reader, SendPci.Protocol, TxBuffer, TxLength, RxBuffer, RxLength);
}

RESPONSECODE IFDHICCPresence(DWORD Lun) {
    std::lock_guard<std::mutex> lock(DriverLock());
    Reader* reader = FindReader(Lun);
    if (reader == nullptr || !reader->open) return IFD_COMMUNICATION_ERROR;
    return Presence(*reader);
}

RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR, DWORD, PUCHAR, DWORD,
                         LPDWORD pdwBytesReturned) {
    if (pdwBytesReturned != nullptr) *pdwBytesReturned = 0;
    std::lock_guard<std::mutex> lock(DriverLock());
    Reader* reader = FindReader(Lun);
    if (reader == nullptr || !reader->open) return IFD_COMMUNICATION_ERROR;
    // PC/SC part 10 feature list: the reader has no PIN pad or other features, so the list is
    // empty. Other escape commands do not exist.
    if (dwControlCode == CM_IOCTL_GET_FEATURE_REQUEST) return IFD_SUCCESS;
    return IFD_ERROR_NOT_SUPPORTED;
}
