// The answer-to-reset through power-on: the reader's power-on answer carries the fuzzer's bytes
// as the received answer-to-reset, which power-on converts from the card's convention and
// interprets; then the properties and a protocol selection built from them.
//
// Input: atrSize (1 byte, the caller's buffer: 0 to 39), mode selector (1 byte: 0, 1, 7 or 9),
// then the answer-to-reset bytes as the reader received them. The power-on answer is
// 10 00 00 n followed by them, n their number (low byte).
#include "fuzz/fuzz_support.h"

using namespace olvfuzz;

namespace {

struct Reader {
    const uint8_t* received;
    size_t length;
    int powerOffs = 0;
};

int Answer(void* context, const OLDM_TestCommand* command, const unsigned char* in,
           unsigned char* out, OLDM_ULONG* bytesReturned, void*) {
    auto* reader = static_cast<Reader*>(context);
    if (command->controlCode == kAccessLock) return 0;
    OLV_FUZZ_CHECK(command->controlCode == kReaderExchange);
    uint32_t length = 0;
    const unsigned char* message = ExchangeMessage(command, in, &length);
    OLV_FUZZ_CHECK(length >= 3);
    uint8_t answer[4 + 255 + 4] = {message[0], 0, 0, 0};
    size_t answerLength = 4;
    if (message[0] == 0x10) {
        answer[3] = static_cast<uint8_t>(reader->length);
        if (reader->length != 0) std::memcpy(answer + 4, reader->received, reader->length);
        answerLength += reader->length;
    } else {
        OLV_FUZZ_CHECK(message[0] == 0x40 || message[0] == 0x20);
        if (message[0] == 0x40) ++reader->powerOffs;
    }
    Deliver(out, command->outLength, answer, answerLength);
    *bytesReturned = static_cast<OLDM_ULONG>(answerLength);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input(data, size);
    const OL_ULONG atrSize = input.u8() % 40;
    static const unsigned char kModes[] = {0, 1, 7, 9};
    const unsigned char mode = kModes[input.u8() % 4];
    Reader reader{nullptr, 0};
    reader.length = input.bytes(255, &reader.received);

    ScriptDevice(Answer, &reader);
    Buffer atr(atrSize);
    OL_ULONG atrLength = 0xA5A5A5A5;
    const unsigned char result =
        OL_VTSmartCardPowerON(FuzzSession(), 0, mode, atr.data(), atrSize, &atrLength);
    OLV_FUZZ_CHECK(result == 0 || result == 1);

    sOL_SmartCardProperties properties;
    std::memset(&properties, 0xEE, sizeof properties);
    const unsigned char known = OL_VTGetSmartCardProperties(FuzzSession(), 0, &properties);
    if (result == 1) {
        // Accepted: no longer than the buffer or the 33 bytes of ISO/IEC 7816-3, and converted.
        OLV_FUZZ_CHECK(atrLength >= 1 && atrLength <= atrSize && atrLength <= 33);
        OLV_FUZZ_CHECK(atr.data()[0] == 0x3B || atr.data()[0] == 0x3F);
        OLV_FUZZ_CHECK(reader.powerOffs == 0);
        OLV_FUZZ_CHECK(known == 1);
        CheckProperties(properties);
    } else {
        OLV_FUZZ_CHECK(known == 0);
    }

    unsigned char pps[3] = {0, 0x11, 0};
    OLV_FUZZ_CHECK(OL_SmartCardPPS(FuzzSession(), 0, pps, sizeof pps) == 1);
    pps[0] = 1;
    OLV_FUZZ_CHECK(OL_SmartCardPPS(FuzzSession(), 0, pps, sizeof pps) == 1);
    OLDM_TestSetHandler(nullptr, nullptr);
    return 0;
}
