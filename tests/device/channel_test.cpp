// The command channel: results, byte counts, pass-through of handle and blocks, and the table
// of control codes.
#include "device/command.h"
#include "support/test_support.h"

namespace olvtest {
namespace {

class ChannelTest : public LibraryTest {};

// The channel turns the device manager's convention round: 0 becomes 1 and everything else becomes
// 0. The value 1 is in the list because a result handed on unchanged would then pass for success.
TEST_F(ChannelTest, ZeroFromTheDeviceManagerIsSuccessAnyOtherValueFailure) {
    for (int managerResult : {0, 1, -1, 2, 0x7FFFFFFF}) {
        QueueReply(managerResult);
        EXPECT_EQ(
            olv::SendCommand(TestSession(), 0x222244, nullptr, 0, nullptr, 0, nullptr, nullptr),
            managerResult == 0 ? 1 : 0)
            << managerResult;
    }
}

// A failing command still delivers its count, so a caller may read the count without looking at
// the result first.
TEST_F(ChannelTest, HandsOnTheCountWhateverTheResultLimitedToTheCapacity) {
    struct Case {
        int managerResult;
        uint32_t reported;
        OL_ULONG capacity;
        OL_ULONG expected;
    };
    // With room for 16 bytes, 12 and 16 pass unchanged while 17 and 0xFFFFFFFF both become 16, the
    // latter with a failing result. The last case has no output block at all, so the 1234 reported
    // is cut to 0.
    for (Case c : {Case{0, 12, 16, 12}, Case{5, 12, 16, 12}, Case{0, 16, 16, 16},
                   Case{0, 17, 16, 16}, Case{3, 0xFFFFFFFF, 16, 16}, Case{0, 1234, 0, 0}}) {
        Reply reply;
        reply.result = c.managerResult;
        reply.count = c.reported;
        QueueReply(reply);
        unsigned char out[16] = {};
        // No case expects 99, so a count that was never stored would fail the comparison below.
        OL_ULONG count = 99;
        olv::SendCommand(TestSession(), 0x222244, nullptr, 0, c.capacity != 0 ? out : nullptr,
                         c.capacity, &count, nullptr);
        EXPECT_EQ(count, c.expected) << c.reported << " reported for capacity " << c.capacity;
    }
}

TEST_F(ChannelTest, ACountTheDeviceManagerDidNotWriteReachesTheCallerAsZero) {
    Reply reply;
    // The device manager succeeds here without touching the count it was given. The caller must
    // then read 0 and not its own earlier 99, which means the count starts from zero inside the
    // channel.
    reply.writeCount = false;
    QueueReply(reply);
    OL_ULONG count = 99;
    EXPECT_EQ(olv::SendCommand(TestSession(), 0x222244, nullptr, 0, nullptr, 0, &count, nullptr),
              1);
    EXPECT_EQ(count, 0u);
}

TEST_F(ChannelTest, ANullCountPointerIsNeverWrittenButTheDeviceManagerStillGetsOne) {
    Reply reply;
    reply.count = 7;
    QueueReply(reply);
    EXPECT_EQ(olv::SendCommand(TestSession(), 0x222244, nullptr, 0, nullptr, 0, nullptr, nullptr),
              1);
    // The caller passed null, yet the device manager saw a pointer: the channel puts in a count of
    // its own, so a manager that writes the count unconditionally has somewhere to write.
    EXPECT_TRUE(OnlyCommand().hasCount);
}

TEST_F(ChannelTest, PassesHandleBlocksAndRecordThroughUnchanged) {
    unsigned char in[3] = {1, 2, 3};
    unsigned char out[5] = {};
    int record = 0;
    // Two bytes answer a block of five, and the remaining three keep the zeros they had. The
    // handle is the all-ones value that a failed open leaves, which shows that the channel hands
    // on even that one without judging it.
    QueueReply(0, "AA BB");
    EXPECT_EQ(olv::SendCommand(AllOnes(), 0x222822, in, 3, out, 5, nullptr, &record), 1);
    Command c = OnlyCommand();
    EXPECT_EQ(c.handle, AllOnes());
    EXPECT_EQ(c.code, 0x222822u);
    EXPECT_EQ(ToHex(c.in), "01 02 03");
    EXPECT_EQ(c.outLength, 5u);
    EXPECT_EQ(c.overlapped, &record);
    EXPECT_EQ(ToHex(out, 5), "AA BB 00 00 00");
}

// The layout is device type in bits 16 and up, access in bits 14 and 15, function number in bits 2
// to 13 and transfer method in bits 0 and 1. For example 0x222045 is device type 0x22, access 0,
// function 0x811 and method 1.
TEST(ControlCodes, FollowTheWindowsIoControlLayout) {
    namespace c = olv::code;
    struct Row {
        OL_ULONG code;
        OL_ULONG expected;
    };
    const Row rows[] = {
        {c::kFwReadRegister, 0x222042},
        {c::kFwWriteRegister, 0x222045},
        {c::kFwGetProtocolVersion, 0x22204A},
        {c::kFwI2cRead, 0x22204E},
        {c::kFwI2cWrite, 0x222051},
        {c::kNvramTransfer, 0x222218},
        {c::kTunerInit, 0x222240},
        {c::kGetTunerNumber, 0x222244},
        {c::kGetTunerAndLnbProperties, 0x222248},
        {c::kSetTuner, 0x22224C},
        {c::kGetTunerStatus, 0x222250},
        {c::kGetSignalLevelAndQuality, 0x222254},
        {c::kGetDiseqcType, 0x22225C},
        {c::kExtDiseqcCommand, 0x222260},
        {c::kSetLnbFrequency, 0x222264},
        {c::kTunerSetPower, 0x222268},
        {c::kSetTunerFi, 0x22226C},
        {c::kSetLnb22Khz, 0x222270},
        {c::kTunerGetPower, 0x222274},
        {c::kGetFilterNumber, 0x222280},
        {c::kGetIntelligentProperties, 0x222284},
        {c::kGetFilterProperties, 0x222288},
        {c::kAllocFilter, 0x22228C},
        {c::kFreeFilter, 0x222290},
        {c::kModifyFilterParam, 0x222298},
        {c::kStartFilter, 0x22229C},
        {c::kStopFilter, 0x2222A0},
        {c::kStartProfileFilter, 0x2222A4},
        {c::kStopProfileFilter, 0x2222A8},
        {c::kSetProfileFilter, 0x2222AC},
        {c::kSetAutoDescrambler, 0x2222B0},
        {c::kExtendTransportPipe, 0x2222B4},
        {c::kGetDescramblerNumber, 0x2222C0},
        {c::kGetDescramblerProperties, 0x2222C4},
        {c::kAllocDescrambler, 0x2222C8},
        {c::kFreeDescrambler, 0x2222CC},
        {c::kSetDescramblerKeyword, 0x2222D0},
        {c::kSmartCardLock, 0x222328},
        {c::kReaderExchange, 0x222338},
        {c::kCardTracking, 0x22233C},
        {c::kCardPosition, 0x222344},
        {c::kReadStream, 0x222822},
        {c::kGetBlockManagerState, 0x22286E},
    };
    // Adding or removing a row means changing this number too.
    EXPECT_EQ(sizeof rows / sizeof rows[0], 43u);
    for (const Row& row : rows)
        EXPECT_EQ(row.code, row.expected) << std::hex << row.expected;
}

} // namespace
} // namespace olvtest
