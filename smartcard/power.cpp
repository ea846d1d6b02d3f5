// Card power and protocol selection.
//   power-on message     10 00 01 mode           answer in 37 bytes: 10 status 00 n, n bytes
//   power-off message    40 00 01 00             answer in 8 bytes, not examined
//   protocol selection   20 00 05 pps0 pps1 pps2 00 waiting   answer in 4 bytes, not examined
#include <cstring>

#include "smartcard/internal.h"

namespace olv {
namespace {

constexpr size_t kAtrCount = 3;                   // low byte of the power-on answer's data length
constexpr unsigned char kReceivedDirectTs = 0xDC; // 3B with its bit order reversed

bool IsPowerOnMode(unsigned char mode) {
    return mode == 0 || mode == 1 || mode == 7 || mode == 9;
}

unsigned char ReverseBits(unsigned char byte) {
    unsigned char reversed = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (byte & (1u << bit)) reversed |= static_cast<unsigned char>(0x80u >> bit);
    return reversed;
}

// A power-on that found no acceptable answer-to-reset: forget the last one and power the card
// down (a full power-off, which takes the lock again; its result does not matter).
unsigned char RefuseAnswerToReset(void* handle, unsigned char reader) {
    bAtrValid = 0;
    OL_VTSmartCardPowerOFF(handle, reader);
    return 0;
}

} // namespace

void ConvertCardBytes(unsigned char* bytes, uint16_t count, int way) {
    if (way == 0)
        for (uint16_t i = 0; i < count; ++i)
            bytes[i] = ReverseBits(bytes[i]);
    else if (way == 1)
        for (uint16_t i = 0; i < count; ++i)
            bytes[i] ^= 0xFF;
}

} // namespace olv

unsigned char OL_VTSmartCardPowerON(void* session, unsigned char reader, unsigned char mode,
                                    unsigned char* atr, OL_ULONG atrSize, OL_ULONG* atrLength) {
    using namespace olv;
    if (!TakeReader(session, reader)) return 0;
    if (!AllPresent(atr, atrLength)) return 0;
    if (bCardAbsent == 1) return 2;
    if (!IsPowerOnMode(mode)) return 0;

    // The answer arrives in the buffer that carries the message.
    unsigned char buffer[kPowerOnAnswer] = {};
    BeWriter(buffer, sizeof buffer).u8(reader::kPowerOn).u16(1).u8(mode);
    if (ReaderExchange(session, buffer, 4, buffer, sizeof buffer, atrLength) != 1)
        return RefuseAnswerToReset(session, reader);
    // Only what the reader delivered counts; a length beyond it or beyond 33 bytes is not a
    // power-on answer.
    BeReader answer = DeliveredAnswer(buffer, *atrLength);
    if (!IsAnswerTo(answer, reader::kPowerOn) || answer.u8(kAnswerStatus) != 0)
        return RefuseAnswerToReset(session, reader);
    const size_t n = answer.u8(kAtrCount);
    if (n > kLongestAnswerToReset || !answer.has(kAnswerHeader, n))
        return RefuseAnswerToReset(session, reader);

    *atrLength = static_cast<OL_ULONG>(n);
    if (atrSize < n) return 0; // the caller may retry with *atrLength bytes; card stays powered

    unsigned char* received = buffer + kAnswerHeader;
    ConvertCardBytes(received, static_cast<uint16_t>(n), received[0] == kReceivedDirectTs ? 0 : 1);
    std::memcpy(atr, received, n);
    if (ParseAnswerToReset(received, static_cast<OL_ULONG>(n)) != 1)
        return RefuseAnswerToReset(session, reader);
    bAtrValid = 1;
    return 1;
}

unsigned char OL_VTSmartCardPowerOFF(void* session, unsigned char reader) {
    using namespace olv;
    if (!TakeReader(session, reader)) return 0;
    unsigned char message[4];
    BeWriter(message, sizeof message).u8(reader::kPowerOff).u16(1).u8(0);
    unsigned char answer[kShortAnswer] = {};
    OL_ULONG count = 0;
    return static_cast<unsigned char>(
        ReaderExchange(session, message, sizeof message, answer, sizeof answer, &count));
}

unsigned char OL_SmartCardPPS(void* session, unsigned char reader, unsigned char* pps, OL_ULONG) {
    using namespace olv;
    if (!TakeReader(session, reader)) return 0;
    if (!AllPresent(pps)) return 0;
    // The waiting byte comes from the last interpreted answer-to-reset: WI for T=0, otherwise
    // BWI and CWI laid out as TB3.
    const unsigned char waiting =
        pps[0] == 0 ? sAtrProperties.wi
                    : static_cast<unsigned char>((sAtrProperties.bwi << 4) + sAtrProperties.cwi);
    unsigned char message[8];
    BeWriter(message, sizeof message)
        .u8(reader::kProtocolSelection)
        .u16(5)
        .u8(pps[0])
        .u8(pps[1])
        .u8(pps[2])
        .u8(0)
        .u8(waiting);
    unsigned char answer[kProtocolSelectionAnswer] = {};
    OL_ULONG count = 0;
    return static_cast<unsigned char>(
        ReaderExchange(session, message, sizeof message, answer, sizeof answer, &count));
}
