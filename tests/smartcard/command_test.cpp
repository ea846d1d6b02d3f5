// Card commands: the message, the answer checks and the result table.
#include "smartcard/internal.h"
#include "smartcard_test.h"

namespace olvtest {
namespace {

// Checks OL_VTSendSmartCardCommand from both ends: the message it hands to the reader and what it
// makes of the reader's answer. Where a test scripts replies, they are used up in sending order,
// the first by the lock request and the next by the exchange. Afterwards the recorded commands,
// the result, the answer buffer and the length are compared. The length starts at 77, so a written
// 0 can be told from a length that was left alone.
class CardCommandTest : public LibraryTest {};

TEST_F(CardCommandTest, MessagesCarryTheCommandBehindItsBigEndianLength) {
    struct Case {
        size_t length;
        const char* command;
        const char* message; // its start
    };
    for (const Case& c :
         {Case{0, "", "30 00 00"}, Case{5, "00 A4 04 00 00", "30 00 05 00 A4 04 00 00"},
          Case{260, "", "30 01 04 5A 5A"}}) {
        OLDM_TestReset();
        // One byte more than the length is allocated so that the case of length 0 still passes a
        // real pointer; a null command is refused after the lock and would send no message.
        Bytes command = c.length == 5 ? Hex(c.command) : Bytes(c.length + 1, 0x5A);
        unsigned char answer[4] = {};
        OL_ULONG length = 77;
        OL_VTSendSmartCardCommand(TestSession(), 0, command.data(), static_cast<OL_ULONG>(c.length),
                                  answer, 4, &length);
        std::vector<Command> exchanges = Exchanges();
        ASSERT_EQ(exchanges.size(), 1u) << c.length;
        const Command& sent = exchanges[0];
        // Nine bytes of exchange block header, three of message header (30 and the length), then
        // the command itself.
        ASSERT_EQ(sent.in.size(), 9 + 3 + c.length);
        EXPECT_EQ(MessageOf(sent).substr(0, std::string(c.message).size()), c.message);
        // The block states the message length little-endian, unlike the length inside the message:
        // 260 command bytes give 263, sent as 07 01 00 00, while the message says 01 04.
        uint32_t messageLength = static_cast<uint32_t>(3 + c.length);
        EXPECT_EQ(ToHex(sent.in.data(), 9),
                  "00 " + ToHex(reinterpret_cast<const unsigned char*>(&messageLength), 4) +
                      " 07 01 00 00");
        // Room for the four header bytes of an answer and at most 259 card bytes.
        EXPECT_EQ(sent.outLength, 263u);
    }
}

TEST_F(CardCommandTest, AnOverlongCommandIsRefusedAfterTheLock) {
    // With the three header bytes this would make a message of 264 bytes, one more than an
    // exchange takes.
    Bytes command(261, 0);
    unsigned char answer[4] = {};
    OL_ULONG length = 77;
    EXPECT_EQ(OL_VTSendSmartCardCommand(TestSession(), 0, command.data(), 261, answer, 4, &length),
              0);
    // Once the lock is granted, a refused command still clears the length.
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(Codes(), std::vector<uint32_t>{kLockCode});
}

TEST_F(CardCommandTest, ResultsFollowTheReaderAnswer) {
    // 0x0103 is 259, so header and data together fill the 263-byte answer exactly.
    Bytes longest = Hex("30 00 01 03");
    for (int i = 0; i < 259; ++i)
        longest.push_back(static_cast<unsigned char>(i));
    // Announces 260 bytes where only 259 fit behind the header, so even a completely filled buffer
    // cannot hold what is stated.
    Bytes tooLong = Hex("30 00 01 04");
    tooLong.resize(263, 0x11);
    struct Case {
        const char* name;
        Reply reply;
        size_t answerSize;
        // A non-zero status in the second answer byte is returned as the result itself, which is
        // why one row expects 0x6F. With status 0 the result is 1 for a delivered answer and 0 for
        // a rejected one.
        unsigned char result;
        // For a buffer that is too small this is the size needed, although nothing is copied.
        OL_ULONG answerLength;
        bool delivered;
    };
    const Case cases[] = {
        {"card answer", Reply{0, Hex("30 00 00 02 90 00"), true, 6}, 2, 1, 2, true},
        {"buffer too small", Reply{0, Hex("30 00 00 02 90 00"), true, 6}, 1, 0, 2, false},
        {"empty card answer", Reply{0, Hex("30 00 00 00"), true, 4}, 0, 1, 0, true},
        {"longest card answer", Reply{0, longest, true, 263}, 259, 1, 259, true},
        {"reader status", Reply{0, Hex("30 6F 00 00"), true, 4}, 8, 0x6F, 0, false},
        {"reader status 1 reads like success", Reply{0, Hex("30 01 00 02 90 00"), true, 6}, 8, 1, 0,
         false},
        {"not a card-command answer", Reply{0, Hex("31 00 00 02 90 00"), true, 6}, 8, 0, 0, false},
        {"exchange failed", Reply{1, Hex("30 00 00 02 90 00"), true, 6}, 8, 0, 0, false},
        // Lengths the buffer cannot hold or the reader did not deliver.
        {"length field 260", Reply{0, tooLong, true, 263}, 300, 0, 0, false},
        {"length field FFFF, hostile count", Reply{0, Hex("30 00 FF FF"), true, 5000}, 300, 0, 0,
         false},
        {"fewer bytes delivered than announced", Reply{0, Hex("30 00 00 05 90 00"), true, 6}, 8, 0,
         0, false},
        {"nothing delivered", Reply{0, Bytes{}, true, 0}, 8, 0, 0, false},
        {"header cut short", Reply{0, Hex("30 00 00"), true, 3}, 8, 0, 0, false},
    };
    for (const Case& c : cases) {
        OLDM_TestReset();
        QueueReply(0);
        QueueReply(c.reply);
        unsigned char command[5] = {0x00, 0xA4, 0x04, 0x00, 0x00};
        Guarded answer(c.answerSize);
        OL_ULONG length = 77;
        EXPECT_EQ(OL_VTSendSmartCardCommand(TestSession(), 0, command, 5, answer.data(),
                                            static_cast<OL_ULONG>(c.answerSize), &length),
                  c.result)
            << c.name;
        EXPECT_EQ(length, c.answerLength) << c.name;
        // An untouched buffer reads as CC throughout, so a single byte copied in a rejected case
        // shows up.
        Bytes expected(c.answerSize, 0xCC);
        // In the delivered rows the buffer is exactly as long as the card's answer, so the bytes
        // after the four-byte header replace the whole expectation.
        if (c.delivered) expected.assign(c.reply.bytes.begin() + 4, c.reply.bytes.end());
        EXPECT_EQ(ToHex(answer.contents()), ToHex(expected)) << c.name;
        EXPECT_TRUE(answer.guardsIntact()) << c.name;
    }
}

// The answer buffer also carries the message: what the reader states but did not write must
// not come back as the command's own bytes.
TEST_F(CardCommandTest, AnswerBytesStatedButNotWrittenReachTheCallerAsZeros) {
    QueueReply(0);
    // The count of 7 covers the header and three data bytes, but only the four header bytes are
    // written.
    QueueReply(Reply{0, Hex("30 00 00 03"), true, 7});
    unsigned char command[5] = {0x00, 0xA4, 0x04, 0x00, 0x00};
    Guarded answer(3);
    OL_ULONG length = 77;
    EXPECT_EQ(OL_VTSendSmartCardCommand(TestSession(), 0, command, 5, answer.data(), 3, &length),
              1);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(ToHex(answer.contents()), "00 00 00");
    ASSERT_EQ(Exchanges().size(), 1u);
    // The whole output area is already zero when the command goes out, which is where the three
    // zeros come from.
    EXPECT_EQ(ToHex(Exchanges()[0].outAtSend), ToHex(Bytes(263, 0)));
}

TEST_F(CardCommandTest, ARefusedLockLeavesTheAnswerLengthUnwritten) {
    QueueReply(1);
    unsigned char command[1] = {};
    unsigned char answer[4] = {};
    OL_ULONG length = 77;
    EXPECT_EQ(OL_VTSendSmartCardCommand(TestSession(), 0, command, 1, answer, 4, &length), 0);
    // The length is cleared only after the lock is granted, so here the caller's 77 survives,
    // unlike for an overlong command.
    EXPECT_EQ(length, 77u);
}

} // namespace
} // namespace olvtest
