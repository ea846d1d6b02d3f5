// The I2C read response: a read list carried out with OL_ReadI2c, and the same request sent
// with OL_FwInterface_I2C_Read, each answered with the input's response bytes and byte count.
//
// Input: entry count n (1 byte, at most 32), n entries of 4 bytes (byte0, byte1, byte2, read
// length), device result (1 byte, 0 carried out), byte count (4 bytes, big-endian), response
// length of the direct read (2 bytes), then the response bytes.
#include <vector>

#include "fuzz/fuzz_support.h"

using namespace olvfuzz;

namespace {

constexpr OLDM_ULONG kFwI2cRead = 0x22204E;

struct Driver {
    std::vector<uint8_t> request; // the flattened request the library must send
    int result;
    uint32_t count;
    const uint8_t* response;
    size_t responseLength;
};

int Answer(void* context, const OLDM_TestCommand* command, const unsigned char* in,
           unsigned char* out, OLDM_ULONG* bytesReturned, void*) {
    auto* driver = static_cast<Driver*>(context);
    OLV_FUZZ_CHECK(command->controlCode == kFwI2cRead);
    OLV_FUZZ_CHECK(command->inLength == driver->request.size());
    OLV_FUZZ_CHECK(std::memcmp(in, driver->request.data(), driver->request.size()) == 0);
    Deliver(out, command->outLength, driver->response, driver->responseLength);
    *bytesReturned = driver->count;
    return driver->result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input(data, size);
    Driver driver{};
    const unsigned n = input.u8() % 33;
    driver.request.push_back(static_cast<uint8_t>(n));
    _sOL_SPL_FWIF_I2CREAD_HDREQ* list = OL_PushReadI2cAlloc(32);
    OLV_FUZZ_CHECK(list != nullptr);
    size_t sum = 0;
    for (unsigned i = 0; i < n; ++i) {
        OL_I2CREAD entry{input.u8(), input.u8(), input.u8(), input.u8()};
        OLV_FUZZ_CHECK(OL_PushReadI2cAccess(list, entry, 32) == OL_STATUS_SUCCESS);
        driver.request.insert(driver.request.end(),
                              {entry.byte0, entry.byte1, entry.byte2, entry.readLength});
        sum += entry.readLength;
    }
    driver.result = input.u8();
    driver.count = input.u32();
    const OL_ULONG directLength = input.u16() % 2048 + 1;
    driver.responseLength = input.bytes(input.remaining(), &driver.response);
    ScriptDevice(Answer, &driver);

    // The batched read: the bytes after the response's first, sum of them, into the caller's.
    Buffer destination(sum);
    Buffer untouched(sum);
    const OL_LONG status =
        OL_ReadI2c(FuzzSession(), list, _sOL_SPL_I2CREAD_FWIF_HDRES{0, destination.data()});
    if (driver.result != 0) {
        OLV_FUZZ_CHECK(status == OL_STATUS_TRANSFER_FAILED);
        OLV_FUZZ_CHECK(destination.same(untouched.data()));
    } else {
        OLV_FUZZ_CHECK(status == OL_STATUS_SUCCESS);
        for (size_t i = 0; i < sum; ++i) {
            const uint8_t expected = 1 + i < driver.responseLength ? driver.response[1 + i] : 0;
            OLV_FUZZ_CHECK(destination.data()[i] == expected);
        }
    }

    // The direct read into a response of the input's length.
    Buffer response(directLength);
    OL_ULONG bytesRead = 0;
    const int carriedOut = OL_FwInterface_I2C_Read(
        FuzzSession(), reinterpret_cast<_sOL_SPL_I2CREAD_HDREQ*>(driver.request.data()),
        reinterpret_cast<_sOL_SPL_I2CREAD_HDRES*>(response.data()), directLength, &bytesRead);
    OLV_FUZZ_CHECK(carriedOut == (driver.result == 0 ? 1 : 0));

    OL_PushReadI2cFree(&list);
    OLV_FUZZ_CHECK(list == nullptr);
    OLDM_TestSetHandler(nullptr, nullptr);
    return 0;
}
