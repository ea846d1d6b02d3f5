// The virtual card's command decoder, fed arbitrary control codes and blocks through the
// device manager (OL_OpenDevice on a "#olvcard#" path, OL_SendCommandToDevice), with the card
// taken out, put back and given other answers-to-reset and card answers in between. Each input
// opens a fresh card and closes it at the end.
//
// Input: up to 64 steps. A step begins with a selector byte:
//   below E0   a command with the selector's entry of the driver's control codes;
//   E0, E1     the card taken out, put back;
//   E2         an answer-to-reset: length (1 byte), that many bytes;
//   E3         a card answer: prefix length (1 byte), prefix, answer length (1 byte), answer;
//   E4 to EF   a command with the code 0x222000 plus the next byte times 4 plus the selector's
//              low two bits (the driver's device type, any function near its own);
//   F0 and up  a command with the next 4 bytes (big-endian) as its control code.
// A command continues with its input length (2 bytes, below 1200), that many input bytes, and
// its output capacity (2 bytes, below 1200).
#include <cstdlib>
#include <initializer_list>

#include "OLVirtualCard.h"
#include "device/control_codes.h"
#include "fuzz/fuzz_support.h"

using namespace olvfuzz;

namespace {

namespace code = olv::code;
constexpr OLDM_ULONG kCodes[] = {
    code::kFwReadRegister,
    code::kFwWriteRegister,
    code::kFwGetProtocolVersion,
    code::kFwI2cRead,
    code::kFwI2cWrite,
    code::kNvramTransfer,
    code::kTunerInit,
    code::kGetTunerNumber,
    code::kGetTunerAndLnbProperties,
    code::kSetTuner,
    code::kGetTunerStatus,
    code::kGetSignalLevelAndQuality,
    code::kGetDiseqcType,
    code::kExtDiseqcCommand,
    code::kSetLnbFrequency,
    code::kTunerSetPower,
    code::kSetTunerFi,
    code::kSetLnb22Khz,
    code::kTunerGetPower,
    code::kGetFilterNumber,
    code::kGetIntelligentProperties,
    code::kGetFilterProperties,
    code::kAllocFilter,
    code::kFreeFilter,
    code::kModifyFilterParam,
    code::kStartFilter,
    code::kStopFilter,
    code::kStartProfileFilter,
    code::kStopProfileFilter,
    code::kSetProfileFilter,
    code::kSetAutoDescrambler,
    code::kExtendTransportPipe,
    code::kGetDescramblerNumber,
    code::kGetDescramblerProperties,
    code::kAllocDescrambler,
    code::kFreeDescrambler,
    code::kSetDescramblerKeyword,
    code::kSmartCardLock,
    code::kReaderExchange,
    code::kCardTracking,
    code::kCardPosition,
    code::kReadStream,
    code::kGetBlockManagerState,
};
constexpr size_t kCodeCount = sizeof kCodes / sizeof kCodes[0];
static_assert(kCodeCount == 43, "every control code of the driver");

void Command(void* handle, OLDM_ULONG controlCode, Input& input) {
    const size_t inLength = input.u16() % 1200;
    Buffer in(inLength, 0);
    input.copy(in.data(), inLength);
    const size_t outLength = input.u16() % 1200;
    Buffer out(outLength);
    OLDM_ULONG count = 0xA5A5A5A5;
    OL_SendCommandToDevice(handle, controlCode, inLength != 0 ? in.data() : nullptr,
                           static_cast<OLDM_ULONG>(inLength), outLength != 0 ? out.data() : nullptr,
                           static_cast<OLDM_ULONG>(outLength), &count, nullptr);
    // A driver places at most the output capacity, and says so in the count.
    OLV_FUZZ_CHECK(count <= outLength);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The card as built in: no NVRAM file, no stream file, no settings, no trace.
    for (const char* setting : {"OLVANTRA_VCARD_NVRAM", "OLVANTRA_VCARD_TS", "OLVANTRA_VCARD_ATR",
                                "OLVANTRA_TRACE", "OLVANTRA_DEVICES"})
        unsetenv(setting);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input(data, size);
    OLVC_Reset();
    void* handle = nullptr;
    OLV_FUZZ_CHECK(OL_OpenDevice("\\\\?\\root#olvcard#0000#fuzz", &handle) == 0);
    for (int step = 0; step < 64 && !input.empty(); ++step) {
        const uint8_t selector = input.u8();
        if (selector < 0xE0) {
            Command(handle, kCodes[selector % kCodeCount], input);
        } else if (selector == 0xE0 || selector == 0xE1) {
            OLVC_SetCardInserted(selector == 0xE1);
        } else if (selector == 0xE2) {
            uint8_t atr[255];
            const size_t length = input.copy(atr, input.u8());
            OLVC_SetAnswerToReset(atr, static_cast<unsigned>(length));
        } else if (selector == 0xE3) {
            uint8_t prefix[255], answer[255];
            const size_t prefixLength = input.copy(prefix, input.u8());
            const size_t answerLength = input.copy(answer, input.u8());
            OLVC_ScriptCardAnswer(prefix, static_cast<unsigned>(prefixLength), answer,
                                  static_cast<unsigned>(answerLength));
        } else if (selector < 0xF0) {
            Command(handle, 0x222000u + input.u8() * 4u + (selector & 3u), input);
        } else {
            Command(handle, input.u32(), input);
        }
    }
    OLV_FUZZ_CHECK(OL_CloseDevice(handle) == 0);
    return 0;
}
