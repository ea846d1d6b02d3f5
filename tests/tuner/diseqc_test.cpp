// The DiSEqC exchange: request and reply blocks, argument tests, the reply copied back within
// the caller's capacity, and allocation failures.
#include <functional>

#include "support/test_support.h"

namespace olvtest {
namespace {

class DiseqcTest : public LibraryTest {
  protected:
    unsigned char message_[3] = {0x58, 0x00, 0x01};

    // The returned record points at message_ in the fixture and does not own it, so it may be used
    // while the test runs. A length other than 3 changes the stated length but not the array
    // behind it.
    sOL_DiseqcMasterCommand Master(unsigned char length = 3) {
        sOL_DiseqcMasterCommand master{{0xE0, 0x10, 0x38}, length, message_};
        return master;
    }
};

TEST_F(DiseqcTest, RequestIsTunerHeaderLengthAndMessageReplyBlockPresetToCapacity) {
    // The heap is poisoned before the call so that the zeros expected in the reply block below
    // must come from clearing it, not from memory that happened to be zero.
    PoisonedHeap heap;
    Guarded reply(4);
    sOL_DiseqcSlaveCommand slave{0, 4, reply.data()};
    EXPECT_EQ(OL_VTExtDiseqcCommand(TestSession(), 1, Master(), &slave), 1);
    Command c = OnlyCommand();
    EXPECT_EQ(c.code, 0x222260u);
    // Tuner 01, the header E0 10 38, length 03, then the three message bytes: 1 + 3 + 1 + 3 = 8
    // bytes.
    EXPECT_EQ(ToHex(c.in), "01 E0 10 38 03 58 00 01");
    // Two bytes for the reply byte and the length, plus the capacity of 4.
    EXPECT_EQ(c.outLength, 6u);
    EXPECT_EQ(ToHex(c.outAtSend), "00 04 00 00 00 00");
    EXPECT_EQ(c.overlapped, nullptr);
}

TEST_F(DiseqcTest, ALongMessageIsCopiedWhole) {
    Bytes message(255);
    // The bytes run from 00 to FE without repeating, so a shifted or shortened copy cannot compare
    // equal.
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<unsigned char>(i);
    // 255 is the largest length the one-byte field can hold.
    sOL_DiseqcMasterCommand master{{1, 2, 3}, 255, message.data()};
    sOL_DiseqcSlaveCommand slave{0, 0, nullptr};
    EXPECT_EQ(OL_VTExtDiseqcCommand(TestSession(), 0, master, &slave), 1);
    Command c = OnlyCommand();
    // 1 tuner byte + 3 header bytes + 1 length byte + 255 message bytes = 260, so the block size
    // must not be computed in eight bits.
    ASSERT_EQ(c.in.size(), 260u);
    EXPECT_EQ(ToHex(Bytes(c.in.begin(), c.in.begin() + 5)), "00 01 02 03 FF");
    EXPECT_EQ(Bytes(c.in.begin() + 5, c.in.end()), message);
}

TEST_F(DiseqcTest, ReplySplitsIntoReplyByteLengthAndData) {
    QueueReply(0, "E4 02 AA BB");
    Guarded reply(4);
    sOL_DiseqcSlaveCommand slave{0, 4, reply.data()};
    EXPECT_EQ(OL_VTExtDiseqcCommand(TestSession(), 1, Master(), &slave), 1);
    EXPECT_EQ(slave.replyByte, 0xE4);
    EXPECT_EQ(slave.replyLength, 2);
    // Two bytes were stated and two copied; the rest of the four-byte buffer keeps its CC filling
    // rather than being cleared.
    EXPECT_EQ(ToHex(reply.contents()), "AA BB CC CC");
    EXPECT_TRUE(reply.guardsIntact());
}

TEST_F(DiseqcTest, ZeroCapacityTakesANullBufferAndCopiesNoData) {
    QueueReply(0, "E5 00");
    sOL_DiseqcSlaveCommand slave{0, 0, nullptr};
    EXPECT_EQ(OL_VTExtDiseqcCommand(TestSession(), 1, Master(), &slave), 1);
    Command c = OnlyCommand();
    EXPECT_EQ(c.outLength, 2u);
    EXPECT_EQ(ToHex(c.outAtSend), "00 00");
    EXPECT_EQ(slave.replyByte, 0xE5);
    EXPECT_EQ(slave.replyLength, 0);
}

// A driver that states more reply data than the caller has room for: the copy stops at the
// capacity and replyLength reports what was delivered, never the stated number.
TEST_F(DiseqcTest, AnOverlongStatedReplyIsCutToTheCapacity) {
    struct Case {
        unsigned char capacity;
        const char* driver;
        unsigned char delivered;
        const char* buffer;
    };
    // In the first case the driver states 5 bytes, the caller has room for 2, and 2 are delivered.
    // The second states FF, the largest possible length, and the third also supplies fewer bytes
    // than it states.
    const Case cases[] = {
        {2, "E4 05 AA BB", 2, "AA BB"},
        {3, "E4 FF 11 22 33", 3, "11 22 33"},
        {1, "E4 02 77", 1, "77"},
    };
    for (const Case& k : cases) {
        OLDM_TestReset();
        QueueReply(0, k.driver);
        Guarded reply(k.capacity);
        sOL_DiseqcSlaveCommand slave{0, k.capacity, reply.data()};
        EXPECT_EQ(OL_VTExtDiseqcCommand(TestSession(), 0, Master(), &slave), 1) << k.driver;
        EXPECT_EQ(slave.replyLength, k.delivered) << k.driver;
        EXPECT_EQ(ToHex(reply.contents()), k.buffer) << k.driver;
        // The contents alone would not show a copy that ran on past the capacity, so the guard
        // bytes around the buffer are checked too.
        EXPECT_TRUE(reply.guardsIntact()) << k.driver;
    }
    OLDM_TestReset();
    // With no capacity the stated 3 is cut to 0, and the null buffer must not be written to.
    QueueReply(0, "E4 03");
    sOL_DiseqcSlaveCommand empty{0, 0, nullptr};
    EXPECT_EQ(OL_VTExtDiseqcCommand(TestSession(), 0, Master(), &empty), 1);
    EXPECT_EQ(empty.replyLength, 0);
}

TEST_F(DiseqcTest, AReplyShorterThanStatedHandsBackZerosNotHeapBytes) {
    PoisonedHeap heap;
    // The driver states three data bytes but supplies one. The stated length fits the capacity, so
    // it is reported as it stands, and the two missing bytes come from the block as it was cleared
    // before sending.
    QueueReply(0, "E4 03 AA");
    Guarded reply(3);
    sOL_DiseqcSlaveCommand slave{0, 3, reply.data()};
    EXPECT_EQ(OL_VTExtDiseqcCommand(TestSession(), 0, Master(), &slave), 1);
    EXPECT_EQ(ToHex(OnlyCommand().outAtSend), "00 03 00 00 00");
    EXPECT_EQ(slave.replyLength, 3);
    EXPECT_EQ(ToHex(reply.contents()), "AA 00 00");
}

TEST_F(DiseqcTest, AFailedCommandLeavesTheSlaveRecordAndBufferAlone) {
    Reply answer;
    // The failing answer still carries well-formed reply bytes. If they were copied before the
    // result was tested, replyByte would become E4 and the buffer would start with AA BB.
    answer.result = 1;
    answer.bytes = Hex("E4 02 AA BB");
    QueueReply(answer);
    Guarded reply(4);
    sOL_DiseqcSlaveCommand slave{0x11, 4, reply.data()};
    EXPECT_EQ(OL_VTExtDiseqcCommand(TestSession(), 1, Master(), &slave), 0);
    EXPECT_EQ(slave.replyByte, 0x11);
    EXPECT_EQ(slave.replyLength, 4);
    EXPECT_EQ(ToHex(reply.contents()), "CC CC CC CC");
}

TEST_F(DiseqcTest, RefusedArgumentsSendNothingAndWriteNothing) {
    Guarded reply(4);
    unsigned char message[1] = {0x58};
    struct Case {
        const char* name;
        void* session;
        sOL_DiseqcMasterCommand master;
        bool slavePresent;
        unsigned char capacity;
        unsigned char* buffer;
    };
    // Each entry spoils one argument and keeps the rest usable, except the one with both pointers
    // null, where the missing slave record must be noticed although the message is missing as
    // well.
    const Case cases[] = {
        {"invalid handle", AllOnes(), {{0xE0, 0x10, 0x38}, 1, message}, true, 4, reply.data()},
        // The slave record is tested before anything is read from it.
        {"slave null", TestSession(), {{0xE0, 0x10, 0x38}, 1, message}, false, 0, nullptr},
        {"slave null, message null", TestSession(), {{0, 0, 0}, 0, nullptr}, false, 0, nullptr},
        {"message null", TestSession(), {{0xE0, 0x10, 0x38}, 1, nullptr}, true, 4, reply.data()},
        {"length 0", TestSession(), {{0xE0, 0x10, 0x38}, 0, message}, true, 4, reply.data()},
        {"buffer null", TestSession(), {{0xE0, 0x10, 0x38}, 1, message}, true, 4, nullptr},
    };
    for (const Case& k : cases) {
        // The marker 0x11 and the capacity are what the record must still hold after the refusal.
        sOL_DiseqcSlaveCommand slave{0x11, k.capacity, k.buffer};
        EXPECT_EQ(OL_VTExtDiseqcCommand(k.session, 0, k.master, k.slavePresent ? &slave : nullptr),
                  0)
            << k.name;
        EXPECT_TRUE(Commands().empty()) << k.name;
        if (k.slavePresent) {
            EXPECT_EQ(slave.replyByte, 0x11) << k.name;
            EXPECT_EQ(slave.replyLength, k.capacity) << k.name;
        }
    }
    // One buffer serves all the cases, so a single look after the loop catches a write made by any
    // of them.
    EXPECT_EQ(ToHex(reply.contents()), "CC CC CC CC");
}

TEST_F(DiseqcTest, AFailedAllocationSendsNothingAndLeaksNothing) {
    Guarded reply(4);
    sOL_DiseqcSlaveCommand slave{0x11, 4, reply.data()};
    // The argument 1 makes the first allocation fail, which is the block meant for the request and
    // the reply.
    AllocationFailure failure(1);
    EXPECT_EQ(OL_VTExtDiseqcCommand(TestSession(), 1, Master(), &slave), 0);
    EXPECT_TRUE(Commands().empty());
    // One attempt and nothing outstanding: the call gives up at once, without trying a second
    // allocation.
    EXPECT_EQ(failure.allocations(), 1);
    EXPECT_EQ(failure.outstanding(), 0);
    EXPECT_EQ(slave.replyLength, 4);
    EXPECT_EQ(ToHex(reply.contents()), "CC CC CC CC");
}

// Request and reply share one heap block, freed whatever the result.
TEST_F(DiseqcTest, OneBlockIsAllocatedAndFreedOnSuccessAndOnFailure) {
    for (int result : {0, 1}) {
        QueueReply(result, "E4 00");
        sOL_DiseqcSlaveCommand slave{0, 0, nullptr};
        // With 0 no allocation fails and the object just counts. It is created after the reply has
        // been queued, so the queue's own memory is not part of the count.
        AllocationFailure counting(0);
        OL_VTExtDiseqcCommand(TestSession(), 1, Master(), &slave);
        EXPECT_EQ(counting.allocations(), 1) << result;
        EXPECT_EQ(counting.outstanding(), 0) << result;
    }
}

} // namespace
} // namespace olvtest
