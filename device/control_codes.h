// Control codes of the card's driver, in the Windows I/O-control layout:
// device type 0x22 (FILE_DEVICE_UNKNOWN) in bits 31-16, access 0 (FILE_ANY_ACCESS) in bits
// 15-14, the function number in bits 13-2 and the transfer method in bits 1-0.
#ifndef OLVANTRA_DEVICE_CONTROL_CODES_H
#define OLVANTRA_DEVICE_CONTROL_CODES_H

#include "OLVantraApi.h"

namespace olv {

// Builds the numbers that select an operation in the card's driver, all at compile time and with
// no state. ControlCode packs a function number and a transfer method under one fixed device type,
// and the constants in namespace code are its results. A caller hands one of them to Send or
// SendCommand, which passes it unchanged to OL_SendCommandToDevice. The method is part of the
// number, so changing it yields a different code as well as another way for Windows to pass the
// buffers.
enum TransferMethod : OL_ULONG { kBuffered = 0, kInDirect = 1, kOutDirect = 2 };

// The function number must fit 12 bits (at most 0xFFF). Nothing masks it, so 0x1000 would spill
// into the access bits.
constexpr OL_ULONG ControlCode(OL_ULONG function, TransferMethod method) {
    // For kNvramTransfer, 0x886 << 2 is 0x2218 and the method adds 0, which gives 0x222218.
    return (0x22u << 16) | (function << 2) | method;
}

namespace code {
// Firmware interface
constexpr OL_ULONG kFwReadRegister = ControlCode(0x810, kOutDirect);
// The method fills the two lowest bits: 0x811 << 2 is 0x2044, and kInDirect makes the code
// 0x222045.
constexpr OL_ULONG kFwWriteRegister = ControlCode(0x811, kInDirect);
constexpr OL_ULONG kFwGetProtocolVersion = ControlCode(0x812, kOutDirect);
constexpr OL_ULONG kFwI2cRead = ControlCode(0x813, kOutDirect);
constexpr OL_ULONG kFwI2cWrite = ControlCode(0x814, kInDirect);
// Non-volatile memory
constexpr OL_ULONG kNvramTransfer = ControlCode(0x886, kBuffered);
// Tuner, LNB and DiSEqC
constexpr OL_ULONG kTunerInit = ControlCode(0x890, kBuffered);
constexpr OL_ULONG kGetTunerNumber = ControlCode(0x891, kBuffered);
constexpr OL_ULONG kGetTunerAndLnbProperties = ControlCode(0x892, kBuffered);
constexpr OL_ULONG kSetTuner = ControlCode(0x893, kBuffered);
constexpr OL_ULONG kGetTunerStatus = ControlCode(0x894, kBuffered);
constexpr OL_ULONG kGetSignalLevelAndQuality = ControlCode(0x895, kBuffered);
// The numbering skips 0x896 here, so a code cannot be found by counting along the list.
constexpr OL_ULONG kGetDiseqcType = ControlCode(0x897, kBuffered);
constexpr OL_ULONG kExtDiseqcCommand = ControlCode(0x898, kBuffered);
constexpr OL_ULONG kSetLnbFrequency = ControlCode(0x899, kBuffered);
constexpr OL_ULONG kTunerSetPower = ControlCode(0x89A, kBuffered);
constexpr OL_ULONG kSetTunerFi = ControlCode(0x89B, kBuffered);
constexpr OL_ULONG kSetLnb22Khz = ControlCode(0x89C, kBuffered);
constexpr OL_ULONG kTunerGetPower = ControlCode(0x89D, kBuffered);
// Filters and transport pipes
constexpr OL_ULONG kGetFilterNumber = ControlCode(0x8A0, kBuffered);
constexpr OL_ULONG kGetIntelligentProperties = ControlCode(0x8A1, kBuffered);
constexpr OL_ULONG kGetFilterProperties = ControlCode(0x8A2, kBuffered);
constexpr OL_ULONG kAllocFilter = ControlCode(0x8A3, kBuffered);
constexpr OL_ULONG kFreeFilter = ControlCode(0x8A4, kBuffered);
// 0x8A5 is likewise not assigned in this list.
constexpr OL_ULONG kModifyFilterParam = ControlCode(0x8A6, kBuffered);
constexpr OL_ULONG kStartFilter = ControlCode(0x8A7, kBuffered);
constexpr OL_ULONG kStopFilter = ControlCode(0x8A8, kBuffered);
constexpr OL_ULONG kStartProfileFilter = ControlCode(0x8A9, kBuffered);
constexpr OL_ULONG kStopProfileFilter = ControlCode(0x8AA, kBuffered);
constexpr OL_ULONG kSetProfileFilter = ControlCode(0x8AB, kBuffered);
constexpr OL_ULONG kSetAutoDescrambler = ControlCode(0x8AC, kBuffered);
constexpr OL_ULONG kExtendTransportPipe = ControlCode(0x8AD, kBuffered);
// Descramblers
constexpr OL_ULONG kGetDescramblerNumber = ControlCode(0x8B0, kBuffered);
constexpr OL_ULONG kGetDescramblerProperties = ControlCode(0x8B1, kBuffered);
constexpr OL_ULONG kAllocDescrambler = ControlCode(0x8B2, kBuffered);
constexpr OL_ULONG kFreeDescrambler = ControlCode(0x8B3, kBuffered);
constexpr OL_ULONG kSetDescramblerKeyword = ControlCode(0x8B4, kBuffered);
// Smart-card reader
constexpr OL_ULONG kSmartCardLock = ControlCode(0x8CA, kBuffered);
constexpr OL_ULONG kReaderExchange = ControlCode(0x8CE, kBuffered);
constexpr OL_ULONG kCardTracking = ControlCode(0x8CF, kBuffered);
constexpr OL_ULONG kCardPosition = ControlCode(0x8D1, kBuffered);
// Stream reading and block manager
constexpr OL_ULONG kReadStream = ControlCode(0xA08, kOutDirect);
// With kOutDirect the low bits are 2: 0xA1B << 2 is 0x286C, so the code is 0x22286E.
constexpr OL_ULONG kGetBlockManagerState = ControlCode(0xA1B, kOutDirect);
} // namespace code

} // namespace olv

#endif
