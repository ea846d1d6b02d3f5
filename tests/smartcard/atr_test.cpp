// Interpretation of the answer-to-reset and the card properties handed to the application.
#include <memory>

#include "smartcard/internal.h"
#include "smartcard_test.h"

namespace olvtest {
namespace {

class AtrTest : public LibraryTest {};

// Interprets the bytes from a heap block of exactly their size, so that a read past the given
// length is caught.
int Parse(const std::string& hex) {
    Bytes bytes = Hex(hex);
    std::unique_ptr<unsigned char[]> exact(
        new unsigned char[bytes.size() + (bytes.empty() ? 1 : 0)]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    return olv::ParseAnswerToReset(exact.get(), static_cast<OL_ULONG>(bytes.size()));
}

// extraGuardTime fi di protocol ifsc specificProtocol wi cwi bwi edc convention
std::string Fields(const sOL_SmartCardProperties& p) {
    return ToHex(reinterpret_cast<const unsigned char*>(&p), sizeof p);
}
const char* const kDefaults = "00 01 01 01 00 00 0A 0D 04 00 00";
// Before the characters are through, `protocol` is still 0 (no TDi read yet).
const char* const kStartingValues = "00 01 01 00 00 00 0A 0D 04 00 00";

struct AtrCase {
    const char* name;
    const char* atr;
    int accepted;
    const char* fields; // sAtrProperties afterwards, accepted or not
};

const AtrCase kAtrCases[] = {
    {"no interface characters, two historical, no TCK", "3B 02 14 50", 1, kDefaults},
    {"inverse convention", "3F 02 14 50", 1, "00 01 01 01 00 00 0A 0D 04 00 01"},
    {"TD1 and TD2 name T=1, TA3 254, TB3 45", "3B 80 81 31 FE 45 8B", 1,
     "00 01 01 02 FE 00 0A 05 04 00 00"},
    {"the same with a wrong TCK", "3B 80 81 31 FE 45 8A", 0, "00 01 01 02 FE 00 0A 05 04 00 00"},
    {"every character of groups 1 to 3, historical characters, TCK",
     "3B F2 96 11 05 C1 0E 71 80 37 01 AB CD 1E", 1, "05 09 06 02 80 00 0E 07 03 01 00"},
    {"T=1 without TA3: IFSC 32", "3B 80 01 81", 1, "00 01 01 02 20 00 0A 0D 04 00 00"},
    {"T=1 with TA3 0: IFSC 32", "3B 80 81 11 00 10", 1, "00 01 01 02 20 00 0A 0D 04 00 00"},
    {"TD1 T=0, TD2 T=1: TCK checked", "3B 80 80 01 01", 1, "00 01 01 02 20 00 0A 0D 04 00 00"},
    {"TD1 T=0, TD2 T=1, wrong TCK", "3B 80 80 01 00", 0, "00 01 01 02 20 00 0A 0D 04 00 00"},
    {"TD1 T=1, TD2 T=15: TA3 not IFSC", "3B 80 81 1F 20 3E", 1, "00 01 01 80 00 00 0A 0D 04 00 00"},
    {"TD1 T=1, TD2 T=15, wrong TCK", "3B 80 81 1F 20 3F", 0, "00 01 01 80 00 00 0A 0D 04 00 00"},
    {"T=0 only: no TCK read even if bytes follow", "3B 80 00 FF", 1, kDefaults},
    {"TD1 T=14 needs TCK", "3B 80 0E 8E", 1, "00 01 01 40 00 00 0A 0D 04 00 00"},
    {"TD1 of an unknown type leaves protocol at T=0's", "3B 80 02", 1, kDefaults},
    {"TA2 low nibble 1", "3B 80 10 01", 1, "00 01 01 01 00 02 0A 0D 04 00 00"},
    {"TA2 low nibble 5", "3B 80 10 05", 1, kDefaults},
    {"TA2 low nibble 15", "3B 80 10 0F", 1, "00 01 01 01 00 08 0A 0D 04 00 00"},
    {"TD4's characters are not stepped over", "3B 80 80 80 80 F1 F1", 1,
     "00 01 01 02 20 00 0A 0D 04 00 00"},
    {"TC3 gives its bit 0 alone", "3B 80 81 41 FE BE", 1, "00 01 01 02 20 00 0A 0D 04 00 00"},
    {"TB2, TA4, TB4 and TC4 are read over and carry nothing", "3B 80 A1 33 81 71 55 66 77 A6", 1,
     "00 01 01 02 20 00 0A 0D 04 00 00"},
    {"TS neither 3B nor 3F", "3C 02 14 50", 0, kStartingValues},
    // Characters announced past the length are never read.
    {"empty", "", 0, kStartingValues},
    {"TS alone", "3B", 0, kStartingValues},
    {"historical characters past the end", "3B 0A 01 02", 0, kStartingValues},
    {"TA1 announced, missing", "3B 10", 0, kStartingValues},
    {"TD1 announced, missing", "3B 80", 0, kStartingValues},
    {"TB3 announced, missing", "3B 80 81 21", 0, "00 01 01 02 00 00 0A 0D 04 00 00"},
    {"TCK missing", "3B 80 81 31 FE 45", 0, "00 01 01 02 FE 00 0A 05 04 00 00"},
    {"TCK missing after historical characters", "3B 81 01 AA", 0,
     "00 01 01 02 20 00 0A 0D 04 00 00"},
};

TEST_F(AtrTest, InterpretsEachAnswerToReset) {
    for (const AtrCase& c : kAtrCases) {
        olv::ResetSmartCardState();
        EXPECT_EQ(Parse(c.atr), c.accepted) << c.name;
        EXPECT_EQ(Fields(olv::sAtrProperties), c.fields) << c.name;
        EXPECT_EQ(olv::bAtrValid, 0) << c.name; // power-on's business, not the interpretation's
    }
}

TEST_F(AtrTest, AWrongTsLeavesTheConventionOfTheLastCard) {
    ASSERT_EQ(Parse("3F 02 14 50"), 1);
    EXPECT_EQ(Parse("3C 02 14 50"), 0);
    EXPECT_EQ(olv::sAtrProperties.convention, 1);
}

TEST_F(AtrTest, ASecondCardNeverInheritsTheFirstCardsValues) {
    ASSERT_EQ(Parse("3B F2 96 11 05 C1 0E 71 80 37 01 AB CD 1E"), 1);
    // T=1 without TA3: the default IFSC, not the first card's 0x80.
    ASSERT_EQ(Parse("3B 80 01 81"), 1);
    EXPECT_EQ(Fields(olv::sAtrProperties), "00 01 01 02 20 00 0A 0D 04 00 00");
    ASSERT_EQ(Parse("3B 80 81 31 FE 45 8B"), 1);
    ASSERT_EQ(Parse("3B 02 14 50"), 1);
    EXPECT_EQ(Fields(olv::sAtrProperties), kDefaults);
    // A rejected answer-to-reset starts from the defaults too.
    ASSERT_EQ(Parse("3B F2 96 11 05 C1 0E 71 80 37 01 AB CD 1E"), 1);
    EXPECT_EQ(Parse("3B 10"), 0);
    EXPECT_EQ(Fields(olv::sAtrProperties), kStartingValues);
}

TEST_F(AtrTest, PropertiesFollowTheLastAcceptedPowerOnAndTheAbsentMark) {
    sOL_SmartCardProperties properties{};
    properties.fi = 0x77;
    EXPECT_EQ(OL_VTGetSmartCardProperties(TestSession(), 0, &properties), 0);
    EXPECT_EQ(properties.fi, 0x77); // written only on success

    // Power-on with 3B 80 81 31 FE 45 8B, bit-reversed as the reader delivers it.
    unsigned char atr[33] = {};
    OL_ULONG length = 0;
    ScriptAfterLock({"10 00 00 07 DC 01 81 8C 7F A2 D1"});
    ASSERT_EQ(OL_VTSmartCardPowerON(TestSession(), 0, 0, atr, 33, &length), 1);
    OLDM_TestReset();
    EXPECT_EQ(OL_VTGetSmartCardProperties(AllOnes(), 9, &properties), 1);
    EXPECT_EQ(Fields(properties), "00 01 01 02 FE 00 0A 05 04 00 00");
    EXPECT_TRUE(Commands().empty()); // no lock, nothing sent

    // Power-off keeps them; a position query that finds no card hides them.
    ASSERT_EQ(OL_VTSmartCardPowerOFF(TestSession(), 0), 1);
    QueueReply(0, "00");
    int position = 0;
    ASSERT_EQ(OL_GetSmartCardPosition(TestSession(), 0, &position), 1);
    properties = sOL_SmartCardProperties{};
    EXPECT_EQ(OL_VTGetSmartCardProperties(TestSession(), 0, &properties), 2);
    EXPECT_EQ(properties.protocol, 0);
    QueueReply(0, "01");
    ASSERT_EQ(OL_GetSmartCardPosition(TestSession(), 0, &position), 1);
    EXPECT_EQ(OL_VTGetSmartCardProperties(TestSession(), 0, &properties), 1);
    EXPECT_EQ(Fields(properties), "00 01 01 02 FE 00 0A 05 04 00 00");

    // A null record is refused once there is something to copy; no card still reads as 2.
    EXPECT_EQ(OL_VTGetSmartCardProperties(TestSession(), 0, nullptr), 0);
    QueueReply(0, "00");
    ASSERT_EQ(OL_GetSmartCardPosition(TestSession(), 0, &position), 1);
    EXPECT_EQ(OL_VTGetSmartCardProperties(TestSession(), 0, nullptr), 2);
}

} // namespace
} // namespace olvtest
