// Card power-on with the convention conversion, power-off and protocol selection.
#include <algorithm>

#include "smartcard/internal.h"
#include "smartcard_test.h"

namespace olvtest {
namespace {

// Follows an answer-to-reset from the reader to the caller and on into protocol selection.
// Power-on requests the lock, sends the mode, checks the reader's header, converts the card bytes
// according to the first one received, copies them out and interprets them, which sets bAtrValid
// and sAtrProperties. An unacceptable answer makes it send a power-off of its own. OL_SmartCardPPS
// later takes its last message byte from what the interpretation stored, so the order of those two
// calls matters.
class PowerTest : public LibraryTest {};

// Code 40, a big-endian length of 1 and one data byte; it is also what power-on sends after a
// wrong answer.
const char* const kPowerOff = "40 00 01 00";

TEST_F(PowerTest, ConvertCardBytesReversesComplementsOrLeavesAlone) {
    struct Case {
        // 0 reverses the bit order of each byte, DC (1101 1100) becoming 3B (0011 1011). 1
        // complements, C0 becoming 3F. Other values, 2 and -1 here, change nothing.
        int way;
        const char* in;
        const char* out;
    };
    for (const Case& c : {Case{0, "DC 40 28 0A 01 80 FF", "3B 02 14 50 80 01 FF"},
                          Case{1, "C0 FD EB AF 00", "3F 02 14 50 FF"},
                          Case{2, "C0 FD EB AF", "C0 FD EB AF"}, Case{-1, "DC 40", "DC 40"}}) {
        Bytes bytes = Hex(c.in);
        bytes.push_back(0x5A); // beyond count: untouched
        olv::ConvertCardBytes(bytes.data(), static_cast<uint16_t>(bytes.size() - 1), c.way);
        EXPECT_EQ(ToHex(bytes), std::string(c.out) + " 5A") << c.way << " " << c.in;
    }
}

TEST_F(PowerTest, PowerOnSendsTheModeAndDeliversTheConvertedAnswerToReset) {
    // The four modes that are accepted; the refusal test further down tries their neighbours.
    for (unsigned char mode : {0, 1, 7, 9}) {
        OLDM_TestReset();
        olv::ResetSmartCardState();
        // Code 10, status 0, length 4, then the card bytes. A first byte DC selects bit reversal
        // for all four and is recorded as convention 0.
        ScriptAfterLock({"10 00 00 04 DC 40 28 0A"});
        Guarded atr(4);
        OL_ULONG length = 0;
        EXPECT_EQ(OL_VTSmartCardPowerON(AllOnes(), 2, mode, atr.data(), 4, &length), 1);
        EXPECT_EQ(ToHex(atr.contents()), "3B 02 14 50");
        EXPECT_TRUE(atr.guardsIntact());
        EXPECT_EQ(length, 4u);
        EXPECT_EQ(olv::bAtrValid, 1);
        EXPECT_EQ(olv::sAtrProperties.convention, 0);
        std::vector<Command> commands = Commands();
        ASSERT_EQ(commands.size(), 2u);
        // The lock carries the reader number 2, while the exchange block starts with 0.
        EXPECT_EQ(ToHex(commands[0].in), "02 01");
        // A four-byte message and an output size of 0x25 = 37, which is the four-byte header plus
        // the longest answer-to-reset, 33. The mode is the last message byte.
        EXPECT_EQ(ToHex(commands[1].in), "00 04 00 00 00 25 00 00 00 10 00 01 " + ToHex(&mode, 1));
        EXPECT_EQ(commands[1].outLength, 37u);
    }
}

TEST_F(PowerTest, InverseConventionIsComplementedAsAWhole) {
    // A first byte C0 selects the complement: C0 FD EB AF becomes 3F 02 14 50.
    ScriptAfterLock({"10 00 00 04 C0 FD EB AF"});
    unsigned char atr[33] = {};
    OL_ULONG length = 0;
    EXPECT_EQ(OL_VTSmartCardPowerON(TestSession(), 0, 0, atr, 33, &length), 1);
    EXPECT_EQ(ToHex(atr, length), "3F 02 14 50");
    EXPECT_EQ(olv::sAtrProperties.convention, 1);
    EXPECT_EQ(olv::bAtrValid, 1);
}

TEST_F(PowerTest, AnUnknownModeIsRefusedAfterTheLockWithNoStateChanged) {
    // Starts valid, so that a refused mode that cleared the earlier answer-to-reset would be
    // noticed.
    olv::bAtrValid = 1;
    unsigned char atr[33] = {};
    OL_ULONG length = 77;
    for (unsigned char mode : {2, 3, 8, 10, 0xFF}) {
        OLDM_TestReset();
        EXPECT_EQ(OL_VTSmartCardPowerON(TestSession(), 0, mode, atr, 33, &length), 0);
        EXPECT_EQ(Codes(), std::vector<uint32_t>{kLockCode}) << int(mode);
    }
    EXPECT_EQ(olv::bAtrValid, 1);
    EXPECT_EQ(length, 77u);
}

// Power-on answers that give no acceptable answer-to-reset: each clears bAtrValid and sends
// exactly one power-off; the caller's buffer receives only a rejected answer-to-reset's bytes.
TEST_F(PowerTest, AWrongAnswerClearsTheAnswerToResetAndPowersTheCardDown) {
    struct Case {
        const char* name;
        Reply reply;
        // An answer rejected by its header or length leaves the number of bytes the exchange
        // delivered, header included, so 8 for a complete one. Once the card bytes are interpreted
        // it is their own length, 4.
        OL_ULONG length; // *atrLength afterwards
    };
    // 0x22 is 34, one more than the longest answer-to-reset; the 37 delivered bytes have room for
    // only 33 behind the header.
    Bytes full = Hex("10 00 00 22");
    full.resize(37, 0x3B);
    Bytes lengthFF = Hex("10 00 00 FF");
    lengthFF.resize(37, 0x3B);
    const Case cases[] = {
        {"exchange failed", Reply{1, Hex("10 00 00 04 DC 40 28 0A"), true, 8}, 8},
        {"not a power-on answer", Reply{0, Hex("11 00 00 04 DC 40 28 0A"), true, 8}, 8},
        {"non-zero status", Reply{0, Hex("10 01 00 04 DC 40 28 0A"), true, 8}, 8},
        {"received TS 3B, complemented to C4", Reply{0, Hex("10 00 00 04 3B 02 14 50"), true, 8},
         4},
        // Lengths the buffer cannot hold or the reader did not deliver.
        {"answer-to-reset of 34 bytes", Reply{0, full, true, 37}, 37},
        // A count beyond the 37-byte buffer reaches the caller limited to it.
        {"length byte FF, count beyond the buffer", Reply{0, lengthFF, true, 300}, 37},
        {"fewer bytes delivered than announced", Reply{0, Hex("10 00 00 04 DC 40"), true, 6}, 6},
        {"nothing delivered", Reply{0, Bytes{}, true, 0}, 0},
        {"header cut short", Reply{0, Hex("10 00 00"), true, 3}, 3},
    };
    for (const Case& c : cases) {
        OLDM_TestReset();
        olv::bAtrValid = 1;
        QueueReply(0);
        QueueReply(c.reply);
        Guarded atr(33);
        OL_ULONG length = 77;
        EXPECT_EQ(OL_VTSmartCardPowerON(TestSession(), 0, 1, atr.data(), 33, &length), 0) << c.name;
        EXPECT_EQ(olv::bAtrValid, 0) << c.name;
        EXPECT_EQ(length, c.length) << c.name;
        // The power-off requests the lock again for itself, hence two pairs.
        EXPECT_EQ(Codes(),
                  (std::vector<uint32_t>{kLockCode, kExchangeCode, kLockCode, kExchangeCode}))
            << c.name;
        EXPECT_EQ(Messages().back(), kPowerOff) << c.name;
        // Only an answer-to-reset that reached the interpretation was copied out, converted.
        Bytes expected(33, 0xCC);
        // Length 4 singles out the one row whose bytes were interpreted: 3B 02 14 50 complemented
        // gives C4 FD EB AF, and C4 is not a valid first byte.
        if (c.length == 4) {
            Bytes converted = Hex("C4 FD EB AF");
            std::copy(converted.begin(), converted.end(), expected.begin());
        }
        EXPECT_EQ(ToHex(atr.contents()), ToHex(expected)) << c.name;
        EXPECT_TRUE(atr.guardsIntact()) << c.name;
    }
}

TEST_F(PowerTest, AThirtyThreeByteAnswerToResetIsTheLongestTaken) {
    // 3B 0F, 15 historical characters and 16 bytes more that the interpretation ignores; the
    // reader delivers them bit-reversed (reversal is its own inverse).
    Bytes atr = Hex("3B 0F");
    // 2 + 15 + 16 = 33 bytes.
    atr.resize(33, 0x41);
    Bytes received = atr;
    olv::ConvertCardBytes(received.data(), 33, 0);
    // 0x21 is 33, so header and answer-to-reset fill the 37-byte output exactly.
    Bytes answer = Hex("10 00 00 21");
    answer.insert(answer.end(), received.begin(), received.end());
    ScriptAfterLock({ToHex(answer)});
    Guarded out(33);
    OL_ULONG length = 0;
    EXPECT_EQ(OL_VTSmartCardPowerON(TestSession(), 0, 0, out.data(), 33, &length), 1);
    EXPECT_EQ(length, 33u);
    EXPECT_EQ(out.contents(), atr);
    EXPECT_TRUE(out.guardsIntact());
}

TEST_F(PowerTest, ABufferTooSmallReportsTheNeededLengthAndKeepsTheCardPowered) {
    olv::bAtrValid = 1;
    ScriptAfterLock({"10 00 00 04 DC 40 28 0A"});
    Guarded atr(3);
    OL_ULONG length = 0;
    EXPECT_EQ(OL_VTSmartCardPowerON(TestSession(), 0, 0, atr.data(), 3, &length), 0);
    // The size the caller needs for another attempt, not the number of bytes copied.
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(atr.contents(), Bytes(3, 0xCC));
    EXPECT_TRUE(atr.guardsIntact());
    // No second pair of lock and exchange: a small buffer is the caller's problem, not a wrong
    // card answer, so no power-off follows.
    EXPECT_EQ(Codes(), (std::vector<uint32_t>{kLockCode, kExchangeCode}));
    // The size is checked before the bytes are interpreted, so the earlier state remains.
    EXPECT_EQ(olv::bAtrValid, 1);
}

TEST_F(PowerTest, PowerOffSendsTheSameMessageEveryTime) {
    EXPECT_EQ(OL_VTSmartCardPowerOFF(TestSession(), 4), 1);
    // The lock is granted and the exchange fails, which alone turns the result to 0.
    QueueReply(0);
    QueueReply(1);
    EXPECT_EQ(OL_VTSmartCardPowerOFF(TestSession(), 4), 0);
    std::vector<Command> exchanges = Exchanges();
    ASSERT_EQ(exchanges.size(), 2u);
    for (const Command& c : exchanges) {
        EXPECT_EQ(ToHex(c.in), "00 04 00 00 00 08 00 00 00 40 00 01 00");
        EXPECT_EQ(c.outLength, 8u);
    }
}

TEST_F(PowerTest, ProtocolSelectionTakesItsWaitingByteFromTheLastAnswerToReset) {
    struct Case {
        const char* atr;
        const char* pps;
        // 20, length 5, the three caller bytes, 00 and the waiting byte. With a first caller byte
        // of 00 the waiting byte is TC2 of the answer-to-reset (0E in the last case), or 0A if it
        // has none. With 01 or 02 it is TB3, here 45.
        const char* message;
    };
    for (const Case& c : {Case{"3B 02 14 50", "00 11 00", "20 00 05 00 11 00 00 0A"},
                          Case{"3B 80 81 31 FE 45 8B", "01 11 00", "20 00 05 01 11 00 00 45"},
                          Case{"3B 80 81 31 FE 45 8B", "00 22 33", "20 00 05 00 22 33 00 0A"},
                          // A rejected answer-to-reset still leaves what it read.
                          Case{"3B 80 81 31 FE 45 8A", "02 00 00", "20 00 05 02 00 00 00 45"},
                          Case{"3B F2 96 11 05 C1 0E 71 80 37 01 AB CD 1E", "00 00 00",
                               "20 00 05 00 00 00 00 0E"}}) {
        OLDM_TestReset();
        Bytes atr = Hex(c.atr);
        // The result is ignored on purpose: the answer ending in 8A has a wrong check byte and is
        // rejected, but its TB3 must still be used.
        olv::ParseAnswerToReset(atr.data(), static_cast<OL_ULONG>(atr.size()));
        Bytes pps = Hex(c.pps);
        // The last argument is 0 here and 3 in the failing call below; three bytes are taken from
        // the buffer regardless.
        EXPECT_EQ(OL_SmartCardPPS(TestSession(), 0, pps.data(), 0), 1);
        std::vector<Command> exchanges = Exchanges();
        ASSERT_EQ(exchanges.size(), 1u);
        EXPECT_EQ(MessageOf(exchanges[0]), c.message) << c.atr;
        // Eight message bytes, and room for the four-byte header of an answer.
        EXPECT_EQ(ToHex(exchanges[0].in.data(), 9), "00 08 00 00 00 04 00 00 00");
        EXPECT_EQ(exchanges[0].outLength, 4u);
    }
    QueueReply(0);
    QueueReply(1);
    unsigned char pps[3] = {};
    EXPECT_EQ(OL_SmartCardPPS(TestSession(), 0, pps, 3), 0);
}

} // namespace
} // namespace olvtest
