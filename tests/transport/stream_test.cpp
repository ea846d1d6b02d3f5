// Stream reading and the block manager's state: the caller's buffer, count and asynchronous
// record pass to the device manager as given.
#include "transport/command_cases.h"

namespace olvtest {
namespace {

// These two operations pass the caller's own buffer and count, so they are tested one by one and
// not through the shared tables.
class StreamTest : public LibraryTest {};

TEST_F(StreamTest, ReadStreamHandsBufferCountAndRecordThrough) {
    Reply reply;
    reply.bytes = Hex("47 40 11 10");
    reply.count = 4;
    QueueReply(reply);
    Guarded buffer(188);
    // Starts at a value the reply does not use, so the 4 checked below must have come from the
    // device manager's count.
    OL_ULONG count = 99;
    int record = 0;
    EXPECT_EQ(OL_VTReadStream(TestSession(), 0x12345678, buffer.data(), 188, &count, &record), 1);
    Command c = OnlyCommand();
    EXPECT_EQ(c.code, 0x222822u);
    EXPECT_EQ(ToHex(c.in), "78 56 34 12");
    EXPECT_EQ(c.outLength, 188u);
    EXPECT_EQ(c.overlapped, &record);
    EXPECT_EQ(count, 4u);
    // The slice takes one byte more than the reply holds. The fifth is still CC, the buffer's
    // fill, so nothing was written past the four bytes delivered.
    EXPECT_EQ(ToHex(Slice(buffer.contents(), 0, 5)), "47 40 11 10 CC");
    EXPECT_TRUE(buffer.guardsIntact());
}

TEST_F(StreamTest, ReadStreamWithoutARecordSendsNone) {
    unsigned char buffer[16];
    OL_ULONG count = 0;
    EXPECT_EQ(OL_VTReadStream(TestSession(), 1, buffer, 16, &count, nullptr), 1);
    EXPECT_EQ(OnlyCommand().overlapped, nullptr);
}

TEST_F(StreamTest, AFailedReadStillReportsTheCount) {
    // A failed read returns 0 but still passes the count on. This differs from the filter
    // operations, which leave their out-parameters alone on failure.
    Reply reply;
    reply.result = 1;
    reply.count = 7;
    QueueReply(reply);
    unsigned char buffer[16];
    OL_ULONG count = 99;
    EXPECT_EQ(OL_VTReadStream(TestSession(), 1, buffer, 16, &count, nullptr), 0);
    EXPECT_EQ(count, 7u);
}

TEST_F(StreamTest, ReadStreamRefusesEachArgumentInTurnWithoutWritingTheCount) {
    unsigned char buffer[16];
    OL_ULONG count = 99;
    int record = 0;
    // Each row spoils one argument and keeps the rest valid. The lambdas can capture the locals by
    // reference because they are run before this statement ends.
    ExpectEachRefused({
        {"invalid handle",
         [&] { return OL_VTReadStream(AllOnes(), 1, buffer, 16, &count, &record); }},
        {"filter 0",
         [&] { return OL_VTReadStream(TestSession(), 0, buffer, 16, &count, &record); }},
        {"buffer null",
         [&] { return OL_VTReadStream(TestSession(), 1, nullptr, 16, &count, &record); }},
        {"length 0", [&] { return OL_VTReadStream(TestSession(), 1, buffer, 0, &count, &record); }},
        {"count null",
         [&] { return OL_VTReadStream(TestSession(), 1, buffer, 16, nullptr, &record); }},
    });
    // One check at the end is enough, since all rows that pass a count share this variable and
    // none may write to it.
    EXPECT_EQ(count, 99u);
}

TEST_F(StreamTest, BlockManagerStateSendsWithTheCallersBufferAndCount) {
    Reply reply;
    reply.bytes = Hex("01 02 03");
    reply.count = 3;
    QueueReply(reply);
    Guarded buffer(8);
    OL_ULONG count = 99;
    EXPECT_EQ(OL_VTPrivateGetBlockManagerState(TestSession(), buffer.data(), 8, &count), 1);
    Command c = OnlyCommand();
    EXPECT_EQ(c.code, 0x22286Eu);
    EXPECT_TRUE(c.inNull);
    EXPECT_EQ(c.in.size(), 0u);
    EXPECT_EQ(c.outLength, 8u);
    EXPECT_EQ(c.overlapped, nullptr);
    EXPECT_EQ(count, 3u);
    // The reply fills three of the eight bytes and the other five keep their fill value.
    EXPECT_EQ(ToHex(buffer.contents()), "01 02 03 CC CC CC CC CC");
    EXPECT_TRUE(buffer.guardsIntact());
}

TEST_F(StreamTest, BlockManagerStateTestsNothingOfItsOwn) {
    unsigned char buffer[4];
    // Unlike ReadStream, an invalid handle, a null buffer, a zero length and a null count are all
    // forwarded. Each call returns 1 because the device manager accepted it.
    EXPECT_EQ(OL_VTPrivateGetBlockManagerState(AllOnes(), buffer, 4, nullptr), 1);
    EXPECT_EQ(OL_VTPrivateGetBlockManagerState(TestSession(), nullptr, 4, nullptr), 1);
    EXPECT_EQ(OL_VTPrivateGetBlockManagerState(TestSession(), buffer, 0, nullptr), 1);
    std::vector<Command> sent = Commands();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].handle, AllOnes());
    EXPECT_TRUE(sent[1].outNull);
    EXPECT_EQ(sent[1].outLength, 4u);
    EXPECT_EQ(sent[2].outLength, 0u);
    // With a failing reply queued the same kind of call gives 0, so the return value follows the
    // device manager's result and not the arguments.
    QueueReply(1);
    EXPECT_EQ(OL_VTPrivateGetBlockManagerState(TestSession(), buffer, 4, nullptr), 0);
}

} // namespace
} // namespace olvtest
