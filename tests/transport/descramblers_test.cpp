// Descramblers: the command each operation sends, argument tests and the driver's answers.
#include "transport/command_cases.h"

namespace olvtest {
namespace {

// The table from Operations() feeds three shared checks: the exact command sent, a 0 when the
// driver refuses, and no command for the invalid handle. An operation added to the table is
// covered by all three.
class DescramblersTest : public LibraryTest {
  protected:
    unsigned char keyword_[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

    std::vector<Sent> Operations() {
        // The lambdas run after this method has returned, so the bytes and the record they hand
        // out as output need static storage. Plain locals would be gone by then.
        static unsigned char count;
        static sOL_DescramblerProperties properties;
        static unsigned char descrambler;
        return {
            {"GetDescramblerNumber", [](void* s) { return OL_VTGetDescramblerNumber(s, &count); },
             0x2222C0, "", 1},
            {"GetDescramblerProperties",
             [](void* s) { return OL_VTGetDescramblerProperties(s, 255, &properties); }, 0x2222C4,
             "FF", 3},
            {"AllocDescrambler",
             [](void* s) {
                 // The caller's byte is sent as the last input byte and then overwritten by the
                 // answer. It is set again before each call so that the expected block can end in
                 // 09.
                 descrambler = 0x09;
                 // The word 0xBBAA travels low byte first, as AA BB, after the three single bytes.
                 return OL_VTAllocDescrambler(s, 0x01, 0x02, 0x03, 0xBBAA, &descrambler);
             },
             0x2222C8, "01 02 03 AA BB 09", 1},
            {"FreeDescrambler", [](void* s) { return OL_VTFreeDescrambler(s, 255); }, 0x2222CC,
             "FF", 0},
            {"SetDescramblerKeyword",
             [this](void* s) { return OL_VTSetDescramblerKeyword(s, 3, keyword_, 8, 1); }, 0x2222D0,
             "03 08 11 22 33 44 55 66 77 88 01", 0},
        };
    }
};

TEST_F(DescramblersTest, EachOperationSendsItsCommand) {
    ExpectEachSends(Operations());
}
TEST_F(DescramblersTest, ACommandTheDriverRefusesGivesZero) {
    ExpectEachReportsFailure(Operations());
}
TEST_F(DescramblersTest, TheInvalidHandleIsRefused) {
    ExpectEachRefusesTheInvalidHandle(Operations());
}

TEST_F(DescramblersTest, NullPointersAndKeywordsNotEightBytesLongAreRefused) {
    std::vector<Refused> cases = {
        {"count null", [] { return OL_VTGetDescramblerNumber(TestSession(), nullptr); }},
        {"properties null",
         [] { return OL_VTGetDescramblerProperties(TestSession(), 0, nullptr); }},
        {"descrambler null",
         [] { return OL_VTAllocDescrambler(TestSession(), 1, 2, 3, 4, nullptr); }},
        {"keyword null",
         [] { return OL_VTSetDescramblerKeyword(TestSession(), 0, nullptr, 8, 0); }},
    };
    // 7 and 9 sit directly either side of the accepted length 8. For 9 and 16 the stated length
    // exceeds keyword_, so the refusal has to come before the keyword is read.
    for (unsigned char length : {0, 7, 9, 16}) {
        // The length is captured by value because the lambda runs after the loop has ended.
        cases.push_back({"keyword length " + std::to_string(length), [this, length] {
                             return OL_VTSetDescramblerKeyword(TestSession(), 0, keyword_, length,
                                                               0);
                         }});
    }
    ExpectEachRefused(cases);
}

TEST_F(DescramblersTest, AllocSendsTheCallersByteAndReturnsTheDriversInIt) {
    QueueReply(0, "04");
    unsigned char descrambler = 0x09;
    EXPECT_EQ(OL_VTAllocDescrambler(TestSession(), 0xA0, 0xB0, 0xC0, 0x4C48, &descrambler), 1);
    Command c = OnlyCommand();
    // allocWord low byte 0x48 then high byte 0x4C at offsets 3 and 4.
    EXPECT_EQ(ToHex(c.in), "A0 B0 C0 48 4C 09");
    // The output block already holds the caller's 09 when the command goes out. The 04 from the
    // queued reply then replaces it.
    EXPECT_EQ(ToHex(c.outAtSend), "09");
    EXPECT_EQ(descrambler, 0x04);
}

TEST_F(DescramblersTest, QueryRecordsReceiveTheDriverBytes) {
    // Replies are used up in the order queued, so the two calls below must keep this order.
    QueueReply(0, "06");
    QueueReply(0, "01 01 03");
    unsigned char count = 0;
    sOL_DescramblerProperties properties;
    ASSERT_EQ(OL_VTGetDescramblerNumber(TestSession(), &count), 1);
    ASSERT_EQ(OL_VTGetDescramblerProperties(TestSession(), 2, &properties), 1);
    EXPECT_EQ(count, 6);
    EXPECT_EQ(ToHex(reinterpret_cast<unsigned char*>(&properties), 3), "01 01 03");
}

} // namespace
} // namespace olvtest
