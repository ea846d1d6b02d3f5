// The reader channel: access lock, card position and tracking, the fixed-result queries, the
// exchange block, and the lock that every operation talking to the reader requests first.
#include <functional>

#include "smartcard/internal.h"
#include "smartcard_test.h"

namespace olvtest {
namespace {

// Covers the layer under the other card operations: the lock, position and tracking commands, and
// ReaderExchange, which wraps a message in a block and returns the answer with its count. The
// later tests run the same table of operations under different conditions to pin down the common
// order: lock first, then argument checks, then messages. The position query sets bCardAbsent, and
// power-on, the properties query and the card command consult it. Queries with fixed results send
// no command at all.
class ReaderTest : public LibraryTest {};

TEST_F(ReaderTest, LockAndUnlockSendTheReaderAndTheLockByte) {
    struct Case {
        // Lock and unlock share this signature, so one loop can test both; they differ in the
        // second input byte, 01 or 00.
        unsigned char (*operation)(void*, unsigned char);
        const char* in;
    };
    for (const Case& c :
         {Case{OL_LockSmartCardAccess, "05 01"}, Case{OL_UnlockSmartCardAccess, "05 00"}}) {
        OLDM_TestReset();
        EXPECT_EQ(c.operation(AllOnes(), 5), 1);
        // The first call ran on the default reply and succeeded; this one fails, and both must
        // have sent the same command.
        QueueReply(1);
        EXPECT_EQ(c.operation(AllOnes(), 5), 0);
        std::vector<Command> commands = Commands();
        ASSERT_EQ(commands.size(), 2u);
        for (const Command& sent : commands) {
            EXPECT_EQ(sent.handle, AllOnes());
            EXPECT_EQ(sent.code, kLockCode);
            EXPECT_EQ(ToHex(sent.in), c.in);
            // Neither command expects any output from the reader.
            EXPECT_TRUE(sent.outNull);
            EXPECT_EQ(sent.overlapped, nullptr);
        }
    }
}

TEST_F(ReaderTest, PositionAnswerSetsPositionAndAbsentMark) {
    struct Case {
        const char* answer;
        int position;
        unsigned char absent;
    };
    for (const Case& c : {Case{"01", 1, 0}, Case{"02", 0, 1}, Case{"00", 0, 1}, Case{"FF", 0, 1}}) {
        // The mark starts as the opposite of what is expected, so each case proves that it was
        // written.
        olv::bCardAbsent = c.absent ? 0 : 1;
        // The answer goes straight to the position query, as no lock is requested before it. Only
        // 01 means a card is present; 02, 00 and FF all give position 0 and set the mark.
        QueueReply(0, c.answer);
        int position = 7;
        EXPECT_EQ(OL_GetSmartCardPosition(TestSession(), 3, &position), 1) << c.answer;
        EXPECT_EQ(position, c.position) << c.answer;
        EXPECT_EQ(olv::bCardAbsent, c.absent) << c.answer;
    }
    Command last = Commands().back();
    EXPECT_EQ(last.code, kPositionCode);
    EXPECT_EQ(ToHex(last.in), "03");
    EXPECT_EQ(last.outLength, 1u);
    EXPECT_EQ(ToHex(last.outAtSend), "00"); // the output byte is cleared before sending
}

TEST_F(ReaderTest, FailedPositionQueryLeavesPositionZeroAndTheMarkAsItWas) {
    for (unsigned char absent : {0, 1}) {
        olv::bCardAbsent = absent;
        // The answer byte says a card is present, but the command fails, so the byte must be
        // ignored.
        QueueReply(1, "01");
        int position = 7;
        EXPECT_EQ(OL_GetSmartCardPosition(TestSession(), 0, &position), 0);
        // The caller's 7 is replaced even on failure, so a stale position cannot be mistaken for
        // an answer.
        EXPECT_EQ(position, 0);
        EXPECT_EQ(olv::bCardAbsent, absent);
    }
}

TEST_F(ReaderTest, NullPositionIsRefusedBeforeSending) {
    olv::bCardAbsent = 1;
    EXPECT_EQ(OL_GetSmartCardPosition(TestSession(), 0, nullptr), 0);
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(olv::bCardAbsent, 1);
}

TEST_F(ReaderTest, TrackingPassesTheRecordThroughAndLeavesTheAbsentMark) {
    int record = 0;
    olv::bCardAbsent = 1;
    EXPECT_EQ(OL_CardTracking(AllOnes(), 2, &record), 1);
    // A non-zero command result other than 1 also has to come back as 0.
    QueueReply(5);
    EXPECT_EQ(OL_CardTracking(TestSession(), 2, nullptr), 0);
    std::vector<Command> commands = Commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].code, kTrackingCode);
    EXPECT_EQ(commands[0].handle, AllOnes());
    EXPECT_EQ(ToHex(commands[0].in), "02");
    EXPECT_TRUE(commands[0].outNull);
    // The caller's own address is handed on as the overlapped argument, not a copy of the record;
    // a null record is passed on as null.
    EXPECT_EQ(commands[0].overlapped, &record);
    EXPECT_EQ(commands[1].overlapped, nullptr);
    EXPECT_EQ(olv::bCardAbsent, 1);
}

TEST_F(ReaderTest, ReaderNumberIsOneWithoutSending) {
    unsigned char count = 0;
    EXPECT_EQ(OL_VTGetSmartCardReaderNumber(AllOnes(), &count), 1);
    // The count is fixed at one, whatever the handle, and a null pointer is the one way to get 0.
    EXPECT_EQ(count, 1);
    EXPECT_EQ(OL_VTGetSmartCardReaderNumber(TestSession(), nullptr), 0);
    EXPECT_TRUE(Commands().empty());
}

TEST_F(ReaderTest, ClocksAndCardParametersReturnZeroAndTouchNothing) {
    OL_ULONG clock1 = 11, clock2 = 22;
    sOL_SmartCardParameters parameters{};
    parameters.clockFrequency = 33;
    // A zero result comes with untouched outputs, so callers must not read the variables
    // afterwards.
    EXPECT_EQ(OL_VTGetSmartCardClocks(TestSession(), 0, &clock1, 44, &clock2), 0);
    EXPECT_EQ(OL_VTGetSmartCardParameters(TestSession(), 0, &parameters), 0);
    EXPECT_EQ(clock1, 11u);
    EXPECT_EQ(clock2, 22u);
    EXPECT_EQ(parameters.clockFrequency, 33u);
    EXPECT_TRUE(Commands().empty());
}

TEST_F(ReaderTest, ExchangeOfAThreeByteMessageSendsATwelveByteBlock) {
    const Bytes message = Hex("87 00 01");
    unsigned char answer[8] = {};
    OL_ULONG count = 99;
    QueueReply(Reply{0, Hex("87 00 00 01 05"), true, 5});
    EXPECT_EQ(olv::ReaderExchange(AllOnes(), message.data(), 3, answer, 8, &count), 1);
    Command sent = OnlyCommand();
    EXPECT_EQ(sent.handle, AllOnes());
    EXPECT_EQ(sent.code, kExchangeCode);
    // Byte 0 is 0, then the message length 3 and the output size 8, each as four little-endian
    // bytes, then the message: 9 + 3 = 12 bytes.
    EXPECT_EQ(ToHex(sent.in), "00 03 00 00 00 08 00 00 00 87 00 01");
    EXPECT_EQ(sent.outLength, 8u);
    EXPECT_EQ(sent.overlapped, nullptr);
    // The count is what the reader delivered, not the size of the output buffer.
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(ToHex(answer, 5), "87 00 00 01 05");
}

TEST_F(ReaderTest, ExchangeCopiesTheMessageOutBeforeTheAnswerArrivesInTheSameBuffer) {
    // One buffer serves as message and answer. The block must take its copy of the message before
    // the output is written, or the sent bytes would be those of the answer.
    unsigned char buffer[8] = {0x40, 0x00, 0x01, 0x00};
    QueueReply(1, "40 01 00 00");
    OL_ULONG count = 99;
    EXPECT_EQ(olv::ReaderExchange(TestSession(), buffer, 4, buffer, 8, &count), 0);
    Command sent = OnlyCommand();
    EXPECT_EQ(ToHex(sent.in), "00 04 00 00 00 08 00 00 00 40 00 01 00");
    EXPECT_EQ(ToHex(buffer, 4), "40 01 00 00");
    EXPECT_EQ(count, 4u); // handed on although the command failed
}

TEST_F(ReaderTest, ExchangeNeedsNoAllocationSoItCannotFailForLackOfMemory) {
    AllocationFailure failing(1);
    // 263 is the longest message taken; with the nine header bytes the block is 272 bytes long.
    const Bytes message(263, 0x5A);
    unsigned char answer[263] = {};
    OL_ULONG count = 0;
    EXPECT_EQ(olv::ReaderExchange(TestSession(), message.data(), 263, answer, 263, &count), 1);
    EXPECT_EQ(failing.allocations(), 0);
    Command sent = OnlyCommand();
    ASSERT_EQ(sent.in.size(), 272u);
    // 263 is 0x0107, so both lengths read 07 01 00 00.
    EXPECT_EQ(ToHex(sent.in.data(), 9), "00 07 01 00 00 07 01 00 00");
}

TEST_F(ReaderTest, ExchangeOfAnOverlongMessageSendsNothing) {
    // One byte over the limit, which is refused before anything is sent.
    const Bytes message(264, 0x5A);
    unsigned char answer[8] = {};
    OL_ULONG count = 0;
    EXPECT_EQ(olv::ReaderExchange(TestSession(), message.data(), 264, answer, 8, &count), 0);
    EXPECT_TRUE(Commands().empty());
}

// Every operation that talks to the reader, called with valid arguments.
struct ReaderOperation {
    const char* name;
    // Takes the handle and the reader number; the remaining arguments are fixed inside each entry.
    std::function<unsigned char(void*, unsigned char)> call;
};

std::vector<ReaderOperation> LockingOperations() {
    // Static, because the entries are called after this function has returned; it also lets the
    // lambdas use them without a capture.
    static sOL_SmartCardReaderParameters parameters;
    static unsigned char buffer[300];
    static OL_ULONG length;
    return {
        {"read parameters",
         [](void* h, unsigned char r) {
             return OL_VTGetSmartCardReaderParameters(h, r, &parameters);
         }},
        {"write parameters",
         [](void* h, unsigned char r) {
             parameters = sOL_SmartCardReaderParameters{};
             // One difference from the cache is needed, or the write would send the lock and no
             // message, and the tests expecting an exchange would fail.
             parameters.param4 = 1;
             return OL_SetSmartCardReaderParameters(h, r, &parameters);
         }},
        {"power on",
         [](void* h, unsigned char r) {
             return OL_VTSmartCardPowerON(h, r, 0, buffer, 33, &length);
         }},
        {"power off", [](void* h, unsigned char r) { return OL_VTSmartCardPowerOFF(h, r); }},
        {"protocol selection",
         [](void* h, unsigned char r) { return OL_SmartCardPPS(h, r, buffer, 3); }},
        {"card command",
         [](void* h, unsigned char r) {
             // The same buffer is command and answer, which works because the message is copied
             // out before the answer is written.
             return OL_VTSendSmartCardCommand(h, r, buffer, 5, buffer, 300, &length);
         }},
    };
}

TEST_F(ReaderTest, EveryOperationTalkingToTheReaderRequestsTheLockFirst) {
    for (const ReaderOperation& op : LockingOperations()) {
        OLDM_TestReset();
        // The result is ignored: with default replies an operation need not succeed, and only its
        // first two commands matter here.
        op.call(AllOnes(), 6);
        std::vector<Command> commands = Commands();
        ASSERT_GE(commands.size(), 2u) << op.name;
        EXPECT_EQ(commands[0].code, kLockCode) << op.name;
        // Reader number 6 with lock byte 01.
        EXPECT_EQ(ToHex(commands[0].in), "06 01") << op.name;
        EXPECT_EQ(commands[0].handle, AllOnes()) << op.name;
        // The exchange carries 0 in place of the reader number.
        EXPECT_EQ(commands[1].code, kExchangeCode) << op.name;
        EXPECT_EQ(commands[1].in.at(0), 0) << op.name;
    }
}

TEST_F(ReaderTest, ARefusedLockEndsEveryOperationWithZeroAndNothingElseSent) {
    for (const ReaderOperation& op : LockingOperations()) {
        OLDM_TestReset();
        // Only the first command is refused, so anything sent afterwards would still be recorded
        // and break the comparison below.
        QueueReply(1);
        EXPECT_EQ(op.call(TestSession(), 0), 0) << op.name;
        EXPECT_EQ(Codes(), std::vector<uint32_t>{kLockCode}) << op.name;
    }
}

TEST_F(ReaderTest, NullRequiredPointersAreRefusedAfterTheLock) {
    unsigned char buffer[300] = {};
    OL_ULONG length = 77;
    // Each entry makes one required pointer null and keeps the other arguments usable, so the
    // refusal can be traced to that pointer.
    const std::vector<ReaderOperation> cases = {
        {"read parameters",
         [](void* h, unsigned char r) { return OL_VTGetSmartCardReaderParameters(h, r, nullptr); }},
        {"write parameters",
         [](void* h, unsigned char r) { return OL_SetSmartCardReaderParameters(h, r, nullptr); }},
        {"power on, atr",
         [&](void* h, unsigned char r) {
             return OL_VTSmartCardPowerON(h, r, 0, nullptr, 33, &length);
         }},
        {"power on, atrLength",
         [&](void* h, unsigned char r) {
             return OL_VTSmartCardPowerON(h, r, 0, buffer, 33, nullptr);
         }},
        {"protocol selection",
         [](void* h, unsigned char r) { return OL_SmartCardPPS(h, r, nullptr, 3); }},
        {"card command, command",
         [&](void* h, unsigned char r) {
             // Even a command of length 0 needs a non-null pointer.
             return OL_VTSendSmartCardCommand(h, r, nullptr, 0, buffer, 300, &length);
         }},
        {"card command, answer",
         [&](void* h, unsigned char r) {
             return OL_VTSendSmartCardCommand(h, r, buffer, 5, nullptr, 300, &length);
         }},
        {"card command, answerLength",
         [&](void* h, unsigned char r) {
             return OL_VTSendSmartCardCommand(h, r, buffer, 5, buffer, 300, nullptr);
         }},
    };
    for (const ReaderOperation& op : cases) {
        OLDM_TestReset();
        EXPECT_EQ(op.call(TestSession(), 0), 0) << op.name;
        // The lock is requested before the pointers are looked at, so it still shows in the
        // record.
        EXPECT_EQ(Codes(), std::vector<uint32_t>{kLockCode}) << op.name;
    }
    // None of the refused calls that were given a length wrote to it; the pointer checks come
    // before the card command clears its length.
    EXPECT_EQ(length, 77u);
}

TEST_F(ReaderTest, WhileTheCardIsAbsentOnlyPowerOnPropertiesAndCardCommandReturnTwo) {
    // The mark is set through a real position query with answer 00 rather than by assignment, so
    // the link between query and operations is tested too.
    QueueReply(0, "00");
    int position = 0;
    ASSERT_EQ(OL_GetSmartCardPosition(TestSession(), 0, &position), 1);
    ASSERT_EQ(olv::bCardAbsent, 1);

    unsigned char atr[33] = {};
    OL_ULONG length = 77;
    // Drops the recorded commands, while the absent mark stays set for the calls that follow.
    OLDM_TestReset();
    // 2 is told apart from the 0 of a failure. The lock has been requested by then, but no
    // power-on message is sent.
    EXPECT_EQ(OL_VTSmartCardPowerON(TestSession(), 0, 0, atr, 33, &length), 2);
    EXPECT_EQ(Codes(), std::vector<uint32_t>{kLockCode});
    EXPECT_EQ(length, 77u);

    sOL_SmartCardProperties properties{};
    OLDM_TestReset();
    EXPECT_EQ(OL_VTGetSmartCardProperties(TestSession(), 0, &properties), 2);
    // The properties query does not talk to the reader, so not even the lock appears.
    EXPECT_TRUE(Commands().empty());

    unsigned char command[5] = {};
    OLDM_TestReset();
    EXPECT_EQ(OL_VTSendSmartCardCommand(TestSession(), 0, command, 5, atr, 33, &length), 2);
    EXPECT_EQ(Codes(), std::vector<uint32_t>{kLockCode});
    // The card command clears its length before it looks at the mark, whereas power-on left the 77
    // alone.
    EXPECT_EQ(length, 0u);

    // The other operations do not look at the mark: each still sends its reader messages.
    for (const ReaderOperation& op : LockingOperations()) {
        if (std::string(op.name) == "power on" || std::string(op.name) == "card command") continue;
        OLDM_TestReset();
        // One reply serves the lock and the exchanges alike: status 0 and four zero value bytes,
        // enough for the widest parameter.
        SetDefaultReply(Reply{0, Hex("00 00 00 04 00 00 00 00"), true, 8});
        op.call(TestSession(), 0);
        EXPECT_FALSE(Exchanges().empty()) << op.name;
    }
}

} // namespace
} // namespace olvtest
