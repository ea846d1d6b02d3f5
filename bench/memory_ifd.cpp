// The benchmark's reference reader driver for pcscd: a card that is always there, powers up at
// once and answers every APDU with 90 00 from memory. Beside it in the same pcscd, the same APDU
// through libOLVantraIfd.so shows what the library and the virtual card add to pcscd's own cost.
#include <cstring>

extern "C" {
#pragma GCC visibility push(default)
#include <ifdhandler.h>
#pragma GCC visibility pop
}

namespace {
// The virtual card's built-in answer-to-reset, so that pcscd treats both cards alike.
const UCHAR kAtr[] = {0x3B, 0x78, 0x13, 0x00, 0x00, 0x4F, 0x4C,
                      0x56, 0x43, 0x41, 0x52, 0x44, 0x31};
const UCHAR kAnswer[] = {0x90, 0x00};
} // namespace

RESPONSECODE IFDHCreateChannelByName(DWORD, LPSTR) { return IFD_SUCCESS; }
RESPONSECODE IFDHCreateChannel(DWORD, DWORD) { return IFD_SUCCESS; }
RESPONSECODE IFDHCloseChannel(DWORD) { return IFD_SUCCESS; }

RESPONSECODE IFDHGetCapabilities(DWORD, DWORD Tag, PDWORD Length, PUCHAR Value) {
    if (Tag == TAG_IFD_ATR && *Length >= sizeof kAtr) {
        std::memcpy(Value, kAtr, sizeof kAtr);
        *Length = sizeof kAtr;
        return IFD_SUCCESS;
    }
    if ((Tag == TAG_IFD_SLOTS_NUMBER || Tag == TAG_IFD_SIMULTANEOUS_ACCESS) && *Length >= 1) {
        Value[0] = 1;
        *Length = 1;
        return IFD_SUCCESS;
    }
    return IFD_ERROR_TAG;
}

RESPONSECODE IFDHSetCapabilities(DWORD, DWORD, DWORD, PUCHAR) { return IFD_NOT_SUPPORTED; }
RESPONSECODE IFDHSetProtocolParameters(DWORD, DWORD, UCHAR, UCHAR, UCHAR, UCHAR) {
    return IFD_SUCCESS;
}

RESPONSECODE IFDHPowerICC(DWORD, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    if (Action == IFD_POWER_DOWN) return IFD_SUCCESS;
    std::memcpy(Atr, kAtr, sizeof kAtr);
    *AtrLength = sizeof kAtr;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHTransmitToICC(DWORD, SCARD_IO_HEADER, PUCHAR, DWORD, PUCHAR RxBuffer,
                               PDWORD RxLength, PSCARD_IO_HEADER) {
    if (*RxLength < sizeof kAnswer) {
        *RxLength = 0;
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(RxBuffer, kAnswer, sizeof kAnswer);
    *RxLength = sizeof kAnswer;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHICCPresence(DWORD) { return IFD_ICC_PRESENT; }

RESPONSECODE IFDHControl(DWORD, DWORD, PUCHAR, DWORD, PUCHAR, DWORD, LPDWORD BytesReturned) {
    *BytesReturned = 0;
    return IFD_ERROR_NOT_SUPPORTED;
}
