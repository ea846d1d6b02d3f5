// Non-volatile memory: the bytes of command 0x222218, the output block, the byte count and the
// refusals.
#include "support/test_support.h"

namespace olvtest {
namespace {

// Queues a reply, calls the library's read or write, then takes the one recorded command apart to
// compare its input block and output buffer. The block starts with five bytes: 00 for a read or 01
// for a write, the two location arguments and two bytes for the length; a write appends its data.
// The length sits in the last of the five for a read but in the fourth for a write, with 0 in the
// other place. The device manager reports success as 0, which the library turns into 1.
class NvramTest : public LibraryTest {};

constexpr uint32_t kNvram = 0x222218;

TEST_F(NvramTest, ReadSendsTheFiveByteBlockAndTheCallersBufferAsOutput) {
    // Guard bytes surround the 16 data bytes, so a write outside the caller's buffer is noticed.
    Guarded data(16);
    Reply reply;
    reply.bytes = Hex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10");
    reply.count = 16;
    QueueReply(reply);
    unsigned char bytesRead = 0;
    EXPECT_EQ(OL_VTReadNvram(TestSession(), 0x00, 0x10, 16, data.data(), &bytesRead), 1);
    Command c = OnlyCommand();
    EXPECT_EQ(c.code, kNvram);
    EXPECT_EQ(c.handle, TestSession());
    // 00 for read, location 00 10, then 00 and the length 16 as 10.
    EXPECT_EQ(ToHex(c.in), "00 00 10 00 10");
    EXPECT_FALSE(c.outNull);
    EXPECT_EQ(c.outLength, 16u);
    EXPECT_TRUE(c.hasCount);
    EXPECT_EQ(c.overlapped, nullptr);
    EXPECT_EQ(bytesRead, 16);
    EXPECT_EQ(ToHex(data.contents()), ToHex(reply.bytes));
    EXPECT_TRUE(data.guardsIntact());
}

TEST_F(NvramTest, WriteSendsLocationLengthAndDataWithNoOutputBlock) {
    unsigned char data[2] = {0xAA, 0xBB};
    QueueReply(0);
    EXPECT_EQ(OL_VTWriteNvram(TestSession(), 0x01, 0x02, 2, data), 1);
    Command c = OnlyCommand();
    EXPECT_EQ(c.code, kNvram);
    // 01 for write, location 01 02, the length as 02 00, then the two data bytes.
    EXPECT_EQ(ToHex(c.in), "01 01 02 02 00 AA BB");
    EXPECT_TRUE(c.outNull);
    EXPECT_EQ(c.outLength, 0u);
}

TEST_F(NvramTest, WriteOfTheLongestBlock) {
    Bytes data(255);
    // Each byte equals its offset, 0 to 254, so shifted, missing or repeated data cannot compare
    // equal.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i);
    QueueReply(0);
    EXPECT_EQ(OL_VTWriteNvram(TestSession(), 0xFE, 0xFF, 255, data.data()), 1);
    Command c = OnlyCommand();
    // 5 + 255 = 260, more than a byte holds: a block size computed in the length's own type would
    // wrap to 4.
    ASSERT_EQ(c.in.size(), 260u);
    EXPECT_EQ(ToHex(Bytes(c.in.begin(), c.in.begin() + 5)), "01 FE FF FF 00");
    EXPECT_EQ(Bytes(c.in.begin() + 5, c.in.end()), data);
}

TEST_F(NvramTest, WriteWithNullDataSendsOnlyWhenTheLengthIsZero) {
    for (int managerResult : {0, 1}) {
        // Clears the previous round's record, since OnlyCommand() expects a single command.
        OLDM_TestReset();
        QueueReply(managerResult);
        EXPECT_EQ(OL_VTWriteNvram(TestSession(), 0x12, 0x34, 0, nullptr), managerResult == 0);
        EXPECT_EQ(ToHex(OnlyCommand().in), "01 12 34 00 00");
    }
    OLDM_TestReset();
    // With length 3 there would be bytes to copy from null, so the call is refused before anything
    // is sent.
    EXPECT_EQ(OL_VTWriteNvram(TestSession(), 0x12, 0x34, 3, nullptr), 0);
    EXPECT_TRUE(Commands().empty());
}

TEST_F(NvramTest, ReadPassesDataAndLengthOnUnchecked) {
    struct Case {
        const char* what;
        bool nullData;
        unsigned char length;
        const char* block;
    };
    unsigned char data[4] = {};
    // Unlike a write, a read with null data and length 4 is sent, as null output with capacity 4.
    // The byte count pointer is null in both cases, which a read accepts.
    for (Case c : {Case{"length 0", false, 0, "00 05 06 00 00"},
                   Case{"null data", true, 4, "00 05 06 00 04"}}) {
        OLDM_TestReset();
        QueueReply(0);
        EXPECT_EQ(
            OL_VTReadNvram(TestSession(), 5, 6, c.length, c.nullData ? nullptr : data, nullptr), 1)
            << c.what;
        Command sent = OnlyCommand();
        EXPECT_EQ(ToHex(sent.in), c.block) << c.what;
        EXPECT_EQ(sent.outNull, c.nullData) << c.what;
        EXPECT_EQ(sent.outLength, c.length) << c.what;
    }
}

TEST_F(NvramTest, TheAllOnesHandleIsRefusedANullOneIsNot) {
    unsigned char data[2] = {1, 2};
    unsigned char bytesRead = 9;
    EXPECT_EQ(OL_VTReadNvram(AllOnes(), 0, 0, 2, data, &bytesRead), 0);
    EXPECT_EQ(OL_VTWriteNvram(AllOnes(), 0, 0, 2, data), 0);
    // The 9 survives, so a refused read leaves the caller's count alone.
    EXPECT_EQ(bytesRead, 9);
    EXPECT_TRUE(Commands().empty());
    QueueReply(0);
    EXPECT_EQ(OL_VTWriteNvram(nullptr, 0, 0, 2, data), 1);
    EXPECT_EQ(OnlyCommand().handle, nullptr);
}

TEST_F(NvramTest, AFailedReadStillHandsOnTheCount) {
    Reply reply;
    // Any non-zero result makes the read return 0, yet the count of 3 is still stored.
    reply.result = 5;
    reply.bytes = Hex("11 22 33");
    reply.count = 3;
    QueueReply(reply);
    unsigned char data[8] = {};
    unsigned char bytesRead = 0;
    EXPECT_EQ(OL_VTReadNvram(TestSession(), 0, 0, 8, data, &bytesRead), 0);
    EXPECT_EQ(bytesRead, 3);
}

TEST_F(NvramTest, ACountBeyondTheReadLengthIsNotHandedOn) {
    // The count is capped at the 16 bytes asked for. Merely cutting it to a byte would turn 256
    // into 0 and 0xFFFFFFFF into 255.
    for (uint32_t count : {17u, 256u, 0xFFFFFFFFu}) {
        Reply reply;
        reply.count = count;
        QueueReply(reply);
        unsigned char data[16] = {};
        unsigned char bytesRead = 0;
        EXPECT_EQ(OL_VTReadNvram(TestSession(), 0, 0, 16, data, &bytesRead), 1);
        EXPECT_EQ(bytesRead, 16) << count;
    }
}

TEST_F(NvramTest, AFailedAllocationSendsNothing) {
    unsigned char data[2] = {1, 2};
    unsigned char bytesRead = 9;
    AllocationFailure failure(1);
    EXPECT_EQ(OL_VTWriteNvram(TestSession(), 0, 0, 2, data), 0);
    EXPECT_EQ(OL_VTReadNvram(TestSession(), 0, 0, 2, data, &bytesRead), 0);
    // Both attempts are counted, so each call fails at its own allocation and not at an earlier
    // check.
    EXPECT_EQ(failure.allocations(), 2);
    EXPECT_EQ(bytesRead, 9);
    EXPECT_TRUE(Commands().empty());
}

TEST_F(NvramTest, TheBlockIsFreedWhateverTheResult) {
    unsigned char data[2] = {1, 2};
    AllocationFailure counting(0);
    // The refused command comes first, so a block kept on the error path would remain outstanding
    // at the end.
    QueueReply(1);
    EXPECT_EQ(OL_VTWriteNvram(TestSession(), 0, 0, 2, data), 0);
    QueueReply(0);
    EXPECT_EQ(OL_VTWriteNvram(TestSession(), 0, 0, 2, data), 1);
    EXPECT_EQ(counting.allocations(), 2);
    EXPECT_EQ(counting.outstanding(), 0);
}

} // namespace
} // namespace olvtest
