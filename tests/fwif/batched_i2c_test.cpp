// Batched I2C transfers: flattening of the I2C lists into one request, delivery of the bytes
// read, statuses, lists left unchanged, working blocks and allocation failures.
#include <cstring>
#include <memory>
#include <vector>

#include "device/heap.h"
#include "support/test_support.h"

namespace olvtest {
namespace {

// Builds I2C lists with the ordinary push calls, carries them out with OL_WriteI2c and OL_ReadI2c,
// and inspects the command that reaches the device manager. A transfer becomes one request made of
// a count byte and the entries back to back; a read's response has one leading byte, which is
// dropped before the rest is copied to the destination. Replies are queued before the transfer
// they answer, and the recorded commands are examined afterwards. The status is 0 for success,
// 8000 when the transfer fails or cannot be made, and 8007 for bad arguments.
struct WriteEntry {
    unsigned char b0, b1, b2;
    Bytes data;
};

// Lets unique_ptr own either kind of list by picking the matching Free. Free clears the pointer it
// is given, which here is the by-value parameter, so taking its address is enough.
struct ListDeleter {
    void operator()(_sOL_SPL_FWIF_I2CREAD_HDREQ* list) const { OL_PushReadI2cFree(&list); }
    void operator()(_sOL_SPL_FWIF_I2CWRITE_HDREQ* list) const { OL_PushWriteI2cFree(&list); }
};
using ReadList = std::unique_ptr<_sOL_SPL_FWIF_I2CREAD_HDREQ, ListDeleter>;
using WriteList = std::unique_ptr<_sOL_SPL_FWIF_I2CWRITE_HDREQ, ListDeleter>;

// Uses the same capacity for Alloc and for each push, so entries must not outnumber it. The checks
// are EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
ReadList MakeReadList(const std::vector<OL_I2CREAD>& entries, unsigned char capacity = 255) {
    ReadList list(OL_PushReadI2cAlloc(capacity));
    EXPECT_NE(list, nullptr);
    for (const OL_I2CREAD& e : entries)
        EXPECT_EQ(OL_PushReadI2cAccess(list.get(), e, capacity), 0);
    return list;
}

// Takes the entries by value because the push record needs a pointer to non-const data. The push
// copies the bytes, so the vectors may be destroyed when this returns.
WriteList MakeWriteList(std::vector<WriteEntry> entries, unsigned char capacity = 255) {
    WriteList list(OL_PushWriteI2cAlloc(capacity));
    EXPECT_NE(list, nullptr);
    for (WriteEntry& e : entries) {
        // The length is cut to one byte, so data must not exceed 255 bytes: 256 would turn into
        // length 0.
        OL_FWIF_I2CWRITE access{e.b0, e.b1, e.b2, static_cast<unsigned char>(e.data.size()),
                                e.data.empty() ? nullptr : e.data.data()};
        EXPECT_EQ(OL_PushWriteI2cAccess(list.get(), access, capacity), 0);
    }
    return list;
}

// Gives head a fixed value so that the record is fully initialised; the tests look at data alone.
// A null data pointer is allowed here and is used on purpose by some tests.
_sOL_SPL_I2CREAD_FWIF_HDRES Destination(unsigned char* data) {
    _sOL_SPL_I2CREAD_FWIF_HDRES result;
    result.head = 0x5A;
    result.data = data;
    return result;
}

class BatchedI2cTest : public LibraryTest {};

TEST_F(BatchedI2cTest, WriteFlattensTheEntriesInPushOrderWithTheirData) {
    WriteList list = MakeWriteList({{0xA0, 0x00, 0x10, Hex("11 22")}, {0xA0, 0x00, 0x20, {}}});
    EXPECT_EQ(OL_WriteI2c(TestSession(), list.get()), 0);
    Command sent = OnlyCommand();
    EXPECT_EQ(sent.code, 0x222051u);
    // One count byte, then 4 + 2 bytes for the first entry and 4 + 0 for the second, 11 in total.
    EXPECT_EQ(ToHex(sent.in), "02 A0 00 10 02 11 22 A0 00 20 00");
    EXPECT_TRUE(sent.outNull);
}

TEST_F(BatchedI2cTest, WriteWithLongEntriesSendsEveryByte) {
    // Each block gets its own pattern, rising from 0x30, rising from 0 and falling from 255, so
    // swapped or shifted data cannot compare equal.
    Bytes first(3), second(100), third(255);
    for (size_t i = 0; i < third.size(); ++i) {
        if (i < first.size()) first[i] = static_cast<unsigned char>(0x30 + i);
        if (i < second.size()) second[i] = static_cast<unsigned char>(i);
        third[i] = static_cast<unsigned char>(255 - i);
    }
    WriteList list =
        MakeWriteList({{1, 2, 3, first}, {4, 5, 6, second}, {7, 8, 9, third}, {10, 11, 12, {}}});
    Bytes expected = {4};
    // Builds the expected request independently of the list code: four descriptor bytes, the last
    // being the data length, then the data.
    auto add = [&](std::initializer_list<unsigned char> head, const Bytes& data) {
        expected.insert(expected.end(), head);
        expected.insert(expected.end(), data.begin(), data.end());
    };
    add({1, 2, 3, 3}, first);
    add({4, 5, 6, 100}, second);
    add({7, 8, 9, 255}, third);
    add({10, 11, 12, 0}, {});
    // Checks the expectation itself before it is used: 375 bytes, a total too large for a one-byte
    // length.
    ASSERT_EQ(expected.size(), 1u + 7 + 104 + 259 + 4);
    EXPECT_EQ(OL_WriteI2c(TestSession(), list.get()), 0);
    Command sent = OnlyCommand();
    EXPECT_EQ(sent.in, expected);
}

TEST_F(BatchedI2cTest, ReadFlattensTheListAndDeliversTheBytesAfterTheLeadingOne) {
    ReadList list = MakeReadList({{0xA1, 0x00, 0x10, 2}, {0xA1, 0x00, 0x20, 1}});
    // Exactly the 3 data bytes fit, so copying the leading byte as well would run into the guard.
    Guarded destination(3);
    // The leading byte FF is neither delivered nor treated as an error.
    QueueReply(0, "FF 11 22 33");
    EXPECT_EQ(OL_ReadI2c(TestSession(), list.get(), Destination(destination.data())), 0);
    Command sent = OnlyCommand();
    EXPECT_EQ(sent.code, 0x22204Eu);
    EXPECT_EQ(ToHex(sent.in), "02 A1 00 10 02 A1 00 20 01");
    // The response block is the leading byte plus the requested lengths, 1 + 2 + 1 = 4.
    EXPECT_EQ(sent.outLength, 4u);
    EXPECT_EQ(ToHex(destination.contents()), "11 22 33");
    EXPECT_TRUE(destination.guardsIntact());
}

TEST_F(BatchedI2cTest, ReadListOf64EntriesGivesA257ByteRequest) {
    std::vector<OL_I2CREAD> entries;
    Bytes expected = {64};
    size_t readLength = 0;
    for (int i = 0; i < 64; ++i) {
        // The lengths cycle through 0, 1, 2 and 3, so 64 entries ask for 16 * 6 = 96 bytes and the
        // response block is 97.
        OL_I2CREAD e{static_cast<unsigned char>(0xA0 + i % 2), static_cast<unsigned char>(i),
                     static_cast<unsigned char>(0xFF - i), static_cast<unsigned char>(i % 4)};
        entries.push_back(e);
        expected.insert(expected.end(), {e.byte0, e.byte1, e.byte2, e.readLength});
        readLength += e.readLength;
    }
    ReadList list = MakeReadList(entries, 64);
    Bytes answer(1 + readLength);
    for (size_t i = 0; i < answer.size(); ++i)
        answer[i] = static_cast<unsigned char>(i * 7);
    QueueReply(0, ToHex(answer));
    Guarded destination(readLength);
    EXPECT_EQ(OL_ReadI2c(TestSession(), list.get(), Destination(destination.data())), 0);
    Command sent = OnlyCommand();
    // 1 + 64 * 4 = 257 does not fit in one byte; a length kept in an unsigned char would come out
    // as 1.
    ASSERT_EQ(sent.in.size(), 257u);
    EXPECT_EQ(sent.in, expected);
    EXPECT_EQ(sent.outLength, 1 + readLength);
    EXPECT_EQ(destination.contents(), Bytes(answer.begin() + 1, answer.end()));
    EXPECT_TRUE(destination.guardsIntact());
}

TEST_F(BatchedI2cTest, EmptyListsSendTheCountByteAlone) {
    WriteList writes = MakeWriteList({});
    ReadList reads = MakeReadList({});
    EXPECT_EQ(OL_WriteI2c(TestSession(), writes.get()), 0);
    // No destination is needed because an empty list reads no bytes.
    EXPECT_EQ(OL_ReadI2c(TestSession(), reads.get(), Destination(nullptr)), 0);
    std::vector<Command> sent = Commands();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(ToHex(sent[0].in), "00");
    EXPECT_EQ(ToHex(sent[1].in), "00");
    // Room for the leading byte is requested even when there is no data.
    EXPECT_EQ(sent[1].outLength, 1u);
}

TEST_F(BatchedI2cTest, StatusesFollowTheTransfersResult) {
    WriteList writes = MakeWriteList({{1, 2, 3, Hex("04")}});
    ReadList reads = MakeReadList({{1, 2, 3, 1}});
    unsigned char byte = 0;
    // Zero is the one success value; a positive and a negative result both have to end as 8000.
    for (int managerResult : {0, 1, -5}) {
        long expected = managerResult == 0 ? 0 : 8000;
        QueueReply(managerResult);
        EXPECT_EQ(OL_WriteI2c(TestSession(), writes.get()), expected) << managerResult;
        // One leading byte and one data byte, matching the single byte the list asks for.
        QueueReply(managerResult, "00 01");
        EXPECT_EQ(OL_ReadI2c(TestSession(), reads.get(), Destination(&byte)), expected)
            << managerResult;
    }
    // Three rounds of two transfers: a failed transfer is sent once and not repeated.
    EXPECT_EQ(Commands().size(), 6u);
}

TEST_F(BatchedI2cTest, AFailedReadLeavesTheDestinationAsItWas) {
    ReadList list = MakeReadList({{1, 2, 3, 2}});
    Guarded destination(2, 0xCC);
    // The reply fails but still carries data, so the destination stays CC only if the copy waits
    // for a successful result.
    QueueReply(1, "00 11 22");
    EXPECT_EQ(OL_ReadI2c(TestSession(), list.get(), Destination(destination.data())), 8000);
    EXPECT_EQ(ToHex(destination.contents()), "CC CC");
}

TEST_F(BatchedI2cTest, BadArgumentsGive8007WithoutACommand) {
    ReadList reads = MakeReadList({{1, 2, 3, 1}});
    EXPECT_EQ(OL_WriteI2c(TestSession(), nullptr), 8007);
    unsigned char byte = 0;
    EXPECT_EQ(OL_ReadI2c(TestSession(), nullptr, Destination(&byte)), 8007);
    // The list asks for one byte, which is what makes the null destination an error here.
    EXPECT_EQ(OL_ReadI2c(TestSession(), reads.get(), Destination(nullptr)), 8007);
    // A list header naming entries it has no area for.
    _sOL_SPL_FWIF_I2CWRITE_HDREQ badWrites{2, nullptr};
    // Both headers live on the stack and own nothing, so they are not passed to Free.
    _sOL_SPL_FWIF_I2CREAD_HDREQ badReads{2, nullptr};
    EXPECT_EQ(OL_WriteI2c(TestSession(), &badWrites), 8007);
    EXPECT_EQ(OL_ReadI2c(TestSession(), &badReads, Destination(&byte)), 8007);
    // Covers all five refused calls above.
    EXPECT_EQ(OLDM_TestCommandCount(), 0u);
}

TEST_F(BatchedI2cTest, ANullDestinationIsFineWhenNothingIsRead) {
    // Unlike an empty list, these entries are still sent; only their lengths add up to zero.
    ReadList list = MakeReadList({{1, 2, 3, 0}, {4, 5, 6, 0}});
    EXPECT_EQ(OL_ReadI2c(TestSession(), list.get(), Destination(nullptr)), 0);
    Command sent = OnlyCommand();
    EXPECT_EQ(ToHex(sent.in), "02 01 02 03 00 04 05 06 00");
    EXPECT_EQ(sent.outLength, 1u);
}

TEST_F(BatchedI2cTest, ListsAreUnchangedAndCanBeCarriedOutAgain) {
    WriteList writes = MakeWriteList({{0xA0, 0x00, 0x10, Hex("11 22 33")}, {0xA0, 0, 0x20, {}}});
    ReadList reads = MakeReadList({{0xA1, 0x00, 0x10, 2}, {0xA1, 0x00, 0x20, 1}});
    // 11 bytes are both entries: 4 + 3 for the first and 4 for the one without data.
    Bytes writesBefore(writes->entries, writes->entries + 11);
    Bytes readsBefore(reinterpret_cast<unsigned char*>(reads->entries),
                      reinterpret_cast<unsigned char*>(reads->entries) + 8);
    for (int round = 0; round < 2; ++round) {
        OLDM_TestReset();
        unsigned char destination[3] = {};
        QueueReply(0);
        // Replies are used in the order queued, so this one answers the read and the one before it
        // the write.
        QueueReply(0, "00 0A 0B 0C");
        EXPECT_EQ(OL_WriteI2c(TestSession(), writes.get()), 0);
        EXPECT_EQ(OL_ReadI2c(TestSession(), reads.get(), Destination(destination)), 0);
        std::vector<Command> sent = Commands();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(ToHex(sent[0].in), "02 A0 00 10 03 11 22 33 A0 00 20 00") << round;
        EXPECT_EQ(ToHex(sent[1].in), "02 A1 00 10 02 A1 00 20 01") << round;
        EXPECT_EQ(ToHex(destination, 3), "0A 0B 0C") << round;
        EXPECT_EQ(writes->count, 2);
        EXPECT_EQ(reads->count, 2);
        EXPECT_EQ(Bytes(writes->entries, writes->entries + 11), writesBefore);
        EXPECT_EQ(Bytes(reinterpret_cast<unsigned char*>(reads->entries),
                        reinterpret_cast<unsigned char*>(reads->entries) + 8),
                  readsBefore);
    }
}

TEST_F(BatchedI2cTest, TheAllOnesHandleIsPassedOnUntested) {
    WriteList writes = MakeWriteList({{1, 2, 3, {}}});
    ReadList reads = MakeReadList({{1, 2, 3, 1}});
    unsigned char byte = 0;
    EXPECT_EQ(OL_WriteI2c(AllOnes(), writes.get()), 0);
    EXPECT_EQ(OL_ReadI2c(AllOnes(), reads.get(), Destination(&byte)), 0);
    std::vector<Command> sent = Commands();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].handle, AllOnes());
    EXPECT_EQ(sent[1].handle, AllOnes());
}

// An allocator whose blocks start full of 0xAB, as reused heap memory may.
void* DirtyAllocate(size_t size, void*) {
    // A failed malloc is passed on as null without being filled.
    void* block = std::malloc(size);
    if (block != nullptr) std::memset(block, 0xAB, size);
    return block;
}
// Counterpart of DirtyAllocate: blocks from malloc must go back through free, so the two hooks are
// installed together.
void PlainRelease(void* block, void*) {
    std::free(block);
}

TEST_F(BatchedI2cTest, BytesTheDriverDoesNotWriteReachTheCallerAsZerosNotHeapContents) {
    ReadList list = MakeReadList({{1, 2, 3, 2}, {4, 5, 6, 2}});
    olv::AllocatorHooks dirty{&DirtyAllocate, &PlainRelease, nullptr};
    // The list was allocated before this point and is destroyed after the hooks are restored, so
    // its blocks do not pass from one allocator to the other.
    olv::SetAllocatorHooks(&dirty);
    Guarded destination(4);
    Reply reply;
    reply.bytes = Hex("00 11"); // the driver writes 2 of the 5 response bytes
    reply.count = 2;
    QueueReply(reply);
    EXPECT_EQ(OL_ReadI2c(TestSession(), list.get(), Destination(destination.data())), 0);
    // Restored before dirty goes out of scope. The check above is non-fatal, so this line is
    // reached even when the read fails.
    olv::SetAllocatorHooks(nullptr);
    // The response block is zeroed before the command goes out, which clears the 0xAB fill.
    EXPECT_EQ(ToHex(OnlyCommand().outAtSend), "00 00 00 00 00");
    // Of the reply 00 11 the leading byte is dropped, leaving 11 and three bytes the driver did
    // not write.
    EXPECT_EQ(ToHex(destination.contents()), "11 00 00 00");
}

TEST_F(BatchedI2cTest, WorkingBlocksAreFreedOnEveryPath) {
    WriteList writes = MakeWriteList({{1, 2, 3, Hex("04 05")}});
    ReadList reads = MakeReadList({{1, 2, 3, 2}});
    unsigned char destination[2];
    // A failing result takes the other way out of the transfer, which must release the block too.
    for (int managerResult : {0, 1}) {
        // Created after the lists, so it counts the transfers' own blocks and not those of the
        // lists.
        AllocationFailure counter(0);
        QueueReply(managerResult);
        OL_WriteI2c(TestSession(), writes.get());
        QueueReply(managerResult);
        OL_ReadI2c(TestSession(), reads.get(), Destination(destination));
        EXPECT_EQ(counter.allocations(), 2) << "one working block per transfer";
        EXPECT_EQ(counter.outstanding(), 0);
    }
}

// A working block that cannot be allocated: the transfer does not happen (8000), nothing is
// sent, nothing is left allocated and the destination is untouched.
TEST_F(BatchedI2cTest, AWorkingBlockThatCannotBeAllocatedGives8000AndSendsNothing) {
    WriteList writes = MakeWriteList({{1, 2, 3, Hex("04 05")}});
    ReadList reads = MakeReadList({{1, 2, 3, 2}});
    {
        // The lists must exist before this object does; otherwise the failure would hit a list's
        // Alloc instead of the working block.
        AllocationFailure failing(1);
        EXPECT_EQ(OL_WriteI2c(TestSession(), writes.get()), 8000);
        EXPECT_EQ(failing.outstanding(), 0);
    }
    {
        Guarded destination(2, 0xCC);
        AllocationFailure failing(1);
        EXPECT_EQ(OL_ReadI2c(TestSession(), reads.get(), Destination(destination.data())), 8000);
        EXPECT_EQ(failing.outstanding(), 0);
        EXPECT_EQ(ToHex(destination.contents()), "CC CC");
    }
    EXPECT_EQ(OLDM_TestCommandCount(), 0u);
}

} // namespace
} // namespace olvtest
