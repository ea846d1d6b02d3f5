// The operations that answer locally: fixed results, the API version and the sample exports.
#include "support/test_support.h"

namespace olvtest {
namespace {

// Calls the operations with an ordinary session, the all-ones handle and null, and compares return
// values and out-parameters with fixed expectations. Commands() holds what reached the device
// manager; the tests that take a session end by requiring it to be empty, because an answer made
// locally must send nothing. callbackCalls is shared between the counting callback and the
// firmware test, which zeroes it before its first call.
class FixedResultsTest : public LibraryTest {};

int callbackCalls = 0;
void OL_CALLBACK CountingCallback(void*, OL_ULONG, unsigned char, OL_ULONG) {
    ++callbackCalls;
}

TEST_F(FixedResultsTest, ResetAndDownloadStatusAlwaysSucceedLockAndUnlockAlwaysFail) {
    for (void* session : {TestSession(), AllOnes(), static_cast<void*>(nullptr)}) {
        EXPECT_EQ(OL_VTResetInterface(session), 1);
        // A fill pattern, not 0, so that a status written by either call would show.
        OL_ULONG status = 0xA5A5A5A5;
        EXPECT_EQ(OL_VTDownloadStatus(session, 3, &status), 1);
        EXPECT_EQ(OL_VTDownloadStatus(session, 0, nullptr), 1);
        EXPECT_EQ(status, 0xA5A5A5A5u) << "out-parameter left alone";
        for (eDeviceLockGroup group : {eDeviceLockGroupTuner, eDeviceLockGroupFilter,
                                       eDeviceLockGroupDescrambler, eDeviceLockGroupSmartCard})
            EXPECT_EQ(OL_VTLockDevice(session, group), 0);
        EXPECT_EQ(OL_VTUnlockDevice(session), 0);
    }
    EXPECT_TRUE(Commands().empty());
}

TEST_F(FixedResultsTest, DownloadFirmwareNeedsASessionAndACallbackAndNeverCallsIt) {
    struct Case {
        void* session;
        OL_FirmwareCallback callback;
        unsigned char expected;
    };
    unsigned char data[4] = {1, 2, 3, 4};
    callbackCalls = 0;
    // Of the sessions only the all-ones handle is refused; null passes as long as a callback is
    // given.
    for (Case c : {Case{TestSession(), CountingCallback, 1}, Case{nullptr, CountingCallback, 1},
                   Case{TestSession(), nullptr, 0}, Case{AllOnes(), CountingCallback, 0},
                   Case{AllOnes(), nullptr, 0}}) {
        OL_ULONG progress = 77;
        EXPECT_EQ(OL_VTDownloadFirmware(c.session, data, sizeof data, 0, &progress, c.callback, 9),
                  c.expected);
        EXPECT_EQ(progress, 77u);
    }
    // A null buffer with the largest length still gives 1, so data must not be read before
    // answering.
    EXPECT_EQ(
        OL_VTDownloadFirmware(TestSession(), nullptr, 0xFFFFFFFF, 0, nullptr, CountingCallback, 0),
        1);
    EXPECT_EQ(callbackCalls, 0);
    EXPECT_TRUE(Commands().empty());
}

TEST_F(FixedResultsTest, ApiVersionIsOneOneForAnySession) {
    for (void* session : {AllOnes(), TestSession(), static_cast<void*>(nullptr)}) {
        // Neither field starts at 1, so the values below can only come from the call.
        _sOL_VT_API_VERSION version = {0xFFFF, 0xFFFF};
        EXPECT_EQ(OL_VTGetApiVersion(session, &version), 1);
        EXPECT_EQ(version.majorVersion, 1);
        EXPECT_EQ(version.minorVersion, 1);
    }
    EXPECT_EQ(OL_VTGetApiVersion(TestSession(), nullptr), 0);
    EXPECT_TRUE(Commands().empty());
}

TEST_F(FixedResultsTest, SampleExports) {
    EXPECT_EQ(fnOLVantraApi(), 42);
    EXPECT_EQ(nOLVantraApi, 0);
    COLVantraApi a;
    COLVantraApi b;
    // Compares addresses: assignment has to return its left operand, not a copy.
    EXPECT_EQ(&(a = b), &a);
}

} // namespace
} // namespace olvtest
