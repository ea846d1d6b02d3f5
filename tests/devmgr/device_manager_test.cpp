// The stand-in device manager: routing of paths to backends, handle checks, the test backend's
// script and records.
#include <cstdint>
#include <cstring>

#include "OLDeviceManager.h"
#include "OLDeviceManagerTest.h"
#include "support/test_support.h"

namespace olvtest {
namespace {

// Drives the manager's open, send and close calls directly, where 0 is success and anything else a
// failure. The first tests cover paths and handles, partly on the null backend; the fixture's
// tests use the scriptable test backend, which answers from a handler, queued replies or a default
// and records what it receives. This marker address is never dereferenced: a handle variable still
// holding it after a failed open was not written.
void* const kUntouched = reinterpret_cast<void*>(static_cast<uintptr_t>(0xAB));

TEST(DeviceManager, APathNoBackendServesIsNotOpenedAndTheHandleStaysAsItWas) {
    void* handle = kUntouched;
    EXPECT_NE(OL_OpenDevice("\\\\?\\root#unknown#0000#{x}", &handle), 0);
    EXPECT_EQ(handle, kUntouched);
    EXPECT_NE(OL_OpenDevice(nullptr, &handle), 0);
    // This path does have a backend, so only the null handle pointer can cause the refusal.
    EXPECT_NE(OL_OpenDevice("\\\\?\\root#olvnull#0000#{x}", nullptr), 0);
}

TEST(DeviceManager, RefusesHandlesThatNameNoOpenSession) {
    // While armed, the test backend answers TestSession() although nobody opened it; disarmed,
    // that handle names no session.
    OLDM_TestDisarm();
    OLDM_ULONG count = 77;
    EXPECT_NE(
        OL_SendCommandToDevice(TestSession(), 0x222244, nullptr, 0, nullptr, 0, &count, nullptr),
        0);
    // Even a refused command sets the count, here from 77 to 0.
    EXPECT_EQ(count, 0u);
    EXPECT_NE(OL_CloseDevice(TestSession()), 0);
    EXPECT_NE(OL_CloseDevice(nullptr), 0);
}

TEST(DeviceManager, NullBackendSessionCarriesOutCommandsUntilClosed) {
    void* handle = nullptr;
    ASSERT_EQ(OL_OpenDevice("\\\\?\\root#olvnull#0000#{x}", &handle), 0);
    ASSERT_NE(handle, nullptr);
    unsigned char out[4] = {1, 2, 3, 4};
    OLDM_ULONG count = 9;
    EXPECT_EQ(OL_SendCommandToDevice(handle, 0x222244, nullptr, 0, out, 4, &count, nullptr), 0);
    EXPECT_EQ(count, 0u);
    // The null backend reports success with no bytes returned and leaves the output buffer as it
    // was.
    EXPECT_EQ(ToHex(out, 4), "01 02 03 04");
    EXPECT_EQ(OL_CloseDevice(handle), 0);
    EXPECT_NE(OL_SendCommandToDevice(handle, 0x222244, nullptr, 0, nullptr, 0, &count, nullptr), 0);
    EXPECT_NE(OL_CloseDevice(handle), 0) << "a second close of the same handle";
}

class TestBackendTest : public LibraryTest {};

TEST_F(TestBackendTest, ServesOlvtestPathsAndRecordsWhatItWasGiven) {
    void* handle = nullptr;
    // The upper-case path still finds the backend, and it is recorded in the spelling given.
    ASSERT_EQ(OL_OpenDevice("\\\\?\\ROOT#OLVTEST#0000#{x}", &handle), 0);
    char path[64];
    // Returns the path's length without the terminator: 25 characters here.
    EXPECT_EQ(OLDM_TestLastOpenPath(path, sizeof path), 25u);
    EXPECT_STREQ(path, "\\\\?\\ROOT#OLVTEST#0000#{x}");

    unsigned char in[2] = {0x11, 0x22};
    unsigned char out[3] = {0xEE, 0xEE, 0xEE};
    Reply reply;
    reply.bytes = Hex("01 02 03 04 05"); // more than the capacity: only 3 land
    reply.count = 1000;                  // a count beyond the capacity is reported as given
    QueueReply(reply);
    OLDM_ULONG count = 0;
    int overlapped = 0;
    EXPECT_EQ(OL_SendCommandToDevice(handle, 0x222822, in, 2, out, 3, &count, &overlapped), 0);
    EXPECT_EQ(ToHex(out, 3), "01 02 03");
    EXPECT_EQ(count, 1000u);
    Command c = OnlyCommand();
    EXPECT_EQ(c.handle, handle);
    EXPECT_EQ(ToHex(c.in), "11 22");
    // The output buffer as it was before the reply was copied in, hence still the EE fill.
    EXPECT_EQ(ToHex(c.outAtSend), "EE EE EE");
    EXPECT_EQ(c.overlapped, &overlapped);
    EXPECT_EQ(OL_CloseDevice(handle), 0);
    EXPECT_EQ(OLDM_TestCloseCount(), 1u);
}

TEST_F(TestBackendTest, FailingOpensLeaveTheHandleAlone) {
    OLDM_TestFailOpen(1);
    void* handle = kUntouched;
    EXPECT_NE(OL_OpenDevice("\\\\?\\root#olvtest#0000#{x}", &handle), 0);
    EXPECT_EQ(handle, kUntouched);
    // A refused open is not counted.
    EXPECT_EQ(OLDM_TestOpenCount(), 0u);
}

TEST_F(TestBackendTest, AnswersInQueueOrderThenTheDefault) {
    QueueReply(0, "0A");
    QueueReply(5, "0B");
    Reply fallback;
    fallback.result = 3;
    fallback.bytes = Hex("0C");
    fallback.count = 1;
    SetDefaultReply(fallback);
    struct Expected {
        int result;
        unsigned char byte;
    };
    // Four commands meet two queued replies: the first two use up the queue in order, the others
    // both get the default, which is not consumed. The reply 5 also delivers its byte, so a
    // failing result does not hold back output.
    for (Expected e :
         {Expected{0, 0x0A}, Expected{5, 0x0B}, Expected{3, 0x0C}, Expected{3, 0x0C}}) {
        unsigned char out = 0;
        OLDM_ULONG count = 0;
        EXPECT_EQ(
            OL_SendCommandToDevice(TestSession(), 0x222244, nullptr, 0, &out, 1, &count, nullptr),
            e.result);
        EXPECT_EQ(out, e.byte);
    }
}

// A handler that makes its answer depend on the command: input length plus first input byte. It
// returns 1 without writing when there is no room for a byte or no input.
int EchoLength(void*, const OLDM_TestCommand* command, const unsigned char* in, unsigned char* out,
               OLDM_ULONG* bytesReturned, void*) {
    if (command->outLength < 1 || in == nullptr) return 1;
    out[0] = static_cast<unsigned char>(command->inLength + in[0]);
    *bytesReturned = 1;
    return 0;
}

TEST_F(TestBackendTest, AHandlerAnswersInPlaceOfTheScript) {
    OLDM_TestSetHandler(EchoLength, nullptr);
    unsigned char in[3] = {10, 0, 0};
    unsigned char out = 0;
    OLDM_ULONG count = 0;
    EXPECT_EQ(OL_SendCommandToDevice(TestSession(), 0x222244, in, 3, &out, 1, &count, nullptr), 0);
    // Length 3 plus first byte 10 gives 13, which shows that the handler saw both the command
    // record and the input.
    EXPECT_EQ(out, 13);
    EXPECT_EQ(count, 1u);
}

} // namespace
} // namespace olvtest
