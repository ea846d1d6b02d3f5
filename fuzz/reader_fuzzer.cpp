// Every reader answer: a fake reader fed length-prefixed chunks. The first chunk answers the
// power-on (an answer-to-reset), then the input drives the smart-card operations one after
// another (reader parameters read and written, power-on and power-off, protocol selection,
// card commands, position and properties) and each reader exchange or position query takes the
// next chunk as its answer. Access locks are granted without a chunk.
//
// Input: chunk, then operations, each an operation byte and its arguments, with the chunks its
// commands take in between. A chunk: length L (2 bytes, big-endian), flags (1 byte), L bytes.
// Flags bit 0: the device manager fails the command with the flags byte as its result (0xFF
// gives -1). Bit 1: the byte count is L plus 64 KiB times (flags >> 2), beyond every capacity.
// Past the end of the input, each command is carried out with nothing delivered.
#include "fuzz/fuzz_support.h"

using namespace olvfuzz;

namespace {

int Answer(void* context, const OLDM_TestCommand* command, const unsigned char* in,
           unsigned char* out, OLDM_ULONG* bytesReturned, void*) {
    auto* input = static_cast<Input*>(context);
    if (command->controlCode == kAccessLock) return 0;
    if (command->controlCode == kReaderExchange) {
        uint32_t length = 0;
        ExchangeMessage(command, in, &length);
    } else {
        OLV_FUZZ_CHECK(command->controlCode == kCardPosition && command->outLength == 1);
    }
    const uint16_t length = input->u16();
    const uint8_t flags = input->u8();
    const uint8_t* bytes = nullptr;
    const size_t delivered = input->bytes(length, &bytes);
    Deliver(out, command->outLength, bytes, delivered);
    *bytesReturned = length;
    if (flags & 0x02) *bytesReturned += 0x10000u * (flags >> 2);
    if (flags & 0x01) return flags == 0xFF ? -1 : flags;
    return 0;
}

using Parameters = sOL_SmartCardReaderParameters;

// After a read or a write that returned 1, the record holds what the library knows the reader
// holds, for each of the nine exchanged parameters; param1 and param6 are never touched.
void CheckAgreesWithCache(const Parameters& record, const Parameters& given) {
    const Parameters& cache = olv::sParameterCache;
    OLV_FUZZ_CHECK(record.param0 == cache.param0 && record.param4 == cache.param4);
    OLV_FUZZ_CHECK(record.param5 == cache.param5 && record.param2 == cache.param2);
    OLV_FUZZ_CHECK(record.param3 == cache.param3 && record.param7 == cache.param7);
    OLV_FUZZ_CHECK(record.param8 == cache.param8 && record.param9 == cache.param9);
    OLV_FUZZ_CHECK(record.param10 == cache.param10);
    OLV_FUZZ_CHECK(record.param1 == given.param1 && record.param6 == given.param6);
}

void ReadParameters() {
    std::unique_ptr<Parameters> record(new Parameters);
    std::memset(record.get(), 0xEE, sizeof *record);
    const Parameters given = *record;
    const unsigned char result = OL_VTGetSmartCardReaderParameters(FuzzSession(), 0, record.get());
    OLV_FUZZ_CHECK(result == 0 || result == 1);
    if (result == 1) CheckAgreesWithCache(*record, given);
}

void WriteParameters(Input& input) {
    std::unique_ptr<Parameters> record(new Parameters);
    std::memset(record.get(), 0, sizeof *record);
    input.copy(record.get(), sizeof *record);
    const Parameters given = *record;
    const unsigned char result = OL_SetSmartCardReaderParameters(FuzzSession(), 0, record.get());
    OLV_FUZZ_CHECK(result == 0 || result == 1);
    if (result == 1) CheckAgreesWithCache(*record, given);
}

void PowerOn(Input& input) {
    const unsigned char mode = input.u8();
    const OL_ULONG atrSize = input.u8() % 40;
    Buffer atr(atrSize);
    OL_ULONG atrLength = 0;
    const unsigned char result =
        OL_VTSmartCardPowerON(FuzzSession(), 0, mode, atr.data(), atrSize, &atrLength);
    OLV_FUZZ_CHECK(result <= 2);
    if (result == 2) OLV_FUZZ_CHECK(olv::bCardAbsent == 1);
    if (result == 1) {
        OLV_FUZZ_CHECK(atrLength <= atrSize && atrLength <= 33);
        CheckProperties(olv::sAtrProperties);
    }
}

void CardCommand(Input& input) {
    const OL_ULONG commandLength = input.u16() % 300;
    const OL_ULONG answerSize = input.u16() % 300;
    Buffer command(commandLength);
    input.copy(command.data(), commandLength);
    Buffer answer(answerSize);
    Buffer untouched(answerSize);
    OL_ULONG answerLength = 0xA5A5A5A5;
    const unsigned char result = OL_VTSendSmartCardCommand(
        FuzzSession(), 0, command.data(), commandLength, answer.data(), answerSize, &answerLength);
    OLV_FUZZ_CHECK(answerLength <= 259);
    if (result == 2 && olv::bCardAbsent == 1) OLV_FUZZ_CHECK(answerLength == 0);
    // Only a delivered answer writes the caller's buffer, and only as much as it holds.
    if (result != 1 || answerLength == 0) OLV_FUZZ_CHECK(answer.same(untouched.data()));
    if (result == 1) OLV_FUZZ_CHECK(answerLength <= answerSize);
}

void Properties() {
    sOL_SmartCardProperties properties;
    const unsigned char result = OL_VTGetSmartCardProperties(FuzzSession(), 0, &properties);
    OLV_FUZZ_CHECK(result <= 2);
    if (result == 1) CheckProperties(properties);
}

void Position() {
    int position = -1;
    const unsigned char result = OL_GetSmartCardPosition(FuzzSession(), 0, &position);
    OLV_FUZZ_CHECK(result <= 1 && (position == 0 || position == 1));
    if (result == 1) OLV_FUZZ_CHECK(olv::bCardAbsent == (position == 1 ? 0 : 1));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input(data, size);
    ScriptDevice(Answer, &input);
    Buffer atr(33);
    OL_ULONG atrLength = 0;
    OLV_FUZZ_CHECK(OL_VTSmartCardPowerON(FuzzSession(), 0, 0, atr.data(), 33, &atrLength) <= 1);
    for (int operations = 0; operations < 64 && !input.empty(); ++operations) {
        switch (input.u8() % 8) {
        case 0:
            ReadParameters();
            break;
        case 1:
            WriteParameters(input);
            break;
        case 2: {
            unsigned char pps[3] = {input.u8(), input.u8(), input.u8()};
            OLV_FUZZ_CHECK(OL_SmartCardPPS(FuzzSession(), 0, pps, sizeof pps) <= 1);
            break;
        }
        case 3:
            CardCommand(input);
            break;
        case 4:
            OLV_FUZZ_CHECK(OL_VTSmartCardPowerOFF(FuzzSession(), 0) <= 1);
            break;
        case 5:
            PowerOn(input);
            break;
        case 6:
            Position();
            break;
        default:
            Properties();
            break;
        }
    }
    OLDM_TestSetHandler(nullptr, nullptr);
    return 0;
}
