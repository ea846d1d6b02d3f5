// The DiSEqC reply: the driver writes whatever the input says into the reply block, which the
// library splits into the caller's slave record and reply buffer.
//
// Input: reply capacity (1 byte), message length (1 byte), device result (1 byte, 0 carried
// out), then the bytes the driver writes into the reply block (reply byte, data length, data).
#include "fuzz/fuzz_support.h"

using namespace olvfuzz;

namespace {

constexpr OLDM_ULONG kExtDiseqcCommand = 0x222260;

struct Driver {
    uint8_t capacity;
    uint8_t messageLength;
    int result;
    const uint8_t* reply;
    size_t replyLength;
};

int Answer(void* context, const OLDM_TestCommand* command, const unsigned char* in,
           unsigned char* out, OLDM_ULONG* bytesReturned, void*) {
    auto* driver = static_cast<Driver*>(context);
    OLV_FUZZ_CHECK(command->controlCode == kExtDiseqcCommand);
    // Request: tuner, three header bytes, the message length, the message.
    OLV_FUZZ_CHECK(command->inLength == 5u + driver->messageLength);
    OLV_FUZZ_CHECK(in[4] == driver->messageLength);
    // Reply block: capacity + 2 bytes, the length preset to the capacity, the data zeroed.
    OLV_FUZZ_CHECK(out != nullptr && command->outLength == 2u + driver->capacity);
    OLV_FUZZ_CHECK(out[1] == driver->capacity);
    for (OLDM_ULONG i = 2; i < command->outLength; ++i)
        OLV_FUZZ_CHECK(out[i] == 0);
    Deliver(out, command->outLength, driver->reply, driver->replyLength);
    *bytesReturned = static_cast<OLDM_ULONG>(driver->replyLength);
    return driver->result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input(data, size);
    Driver driver{};
    driver.capacity = input.u8();
    driver.messageLength = input.u8();
    driver.result = input.u8();
    driver.replyLength = input.bytes(input.remaining(), &driver.reply);
    ScriptDevice(Answer, &driver);

    Buffer message(driver.messageLength, 0x38);
    Buffer reply(driver.capacity);
    Buffer untouched(driver.capacity);
    sOL_DiseqcSlaveCommand slave{0x77, driver.capacity, reply.data()};
    const unsigned char result = OL_VTExtDiseqcCommand(
        FuzzSession(), 1,
        sOL_DiseqcMasterCommand{{0xE0, 0x10, 0x38}, driver.messageLength, message.data()}, &slave);
    OLV_FUZZ_CHECK(slave.reply == reply.data());
    if (driver.messageLength == 0 || driver.result != 0) {
        // Refused or failed: nothing handed back.
        OLV_FUZZ_CHECK(result == 0);
        OLV_FUZZ_CHECK(slave.replyByte == 0x77 && slave.replyLength == driver.capacity);
        OLV_FUZZ_CHECK(reply.same(untouched.data()));
    } else {
        OLV_FUZZ_CHECK(result == 1);
        // The reply block as the driver left it: preset, then overwritten by what it wrote.
        const uint8_t replyByte = driver.replyLength >= 1 ? driver.reply[0] : 0;
        const uint8_t stated = driver.replyLength >= 2 ? driver.reply[1] : driver.capacity;
        OLV_FUZZ_CHECK(slave.replyByte == replyByte);
        OLV_FUZZ_CHECK(slave.replyLength == (stated < driver.capacity ? stated : driver.capacity));
        // The data delivered are the driver's, the rest of the buffer as it was.
        for (size_t i = 0; i < driver.capacity; ++i) {
            const size_t from = 2 + i;
            const uint8_t expected = i >= slave.replyLength      ? 0xEE
                                     : from < driver.replyLength ? driver.reply[from]
                                                                 : 0;
            OLV_FUZZ_CHECK(reply.data()[i] == expected);
        }
    }
    OLDM_TestSetHandler(nullptr, nullptr);
    return 0;
}
