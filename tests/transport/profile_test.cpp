// Profile filters and automatic descrambling as commands of their own.
#include "transport/command_cases.h"

namespace olvtest {
namespace {

// These operations are named by single bytes, words or small records passed by value, and none of
// them returns data: each expected output capacity is 0. The start and stop rows share one
// function, whose action argument selects code 0x2222A4 or 0x2222A8.
class ProfileTest : public LibraryTest {
  protected:
    unsigned char data_[1] = {0x5A};

    std::vector<Sent> Operations() {
        return {
            {"SetProfileFilter",
             [this](void* s) {
                 // The word 0x1122 is sent as 22 11 between A1 and B1. The profile follows as code
                 // C0, length 01 and its single data byte 5A.
                 return OL_VTSetProfileFilter(s, 0xA1, 0x1122, 0xB1,
                                              sOL_ProfileFilterParam{0xC0, 1, data_});
             },
             0x2222AC, "A1 22 11 B1 C0 01 5A", 0},
            {"StartProfileFilter", [](void* s) { return OL_VTStartStopProfileFilter(s, 9, 1); },
             0x2222A4, "09 00 00 00", 0},
            {"StopProfileFilter", [](void* s) { return OL_VTStartStopProfileFilter(s, 7, 2); },
             0x2222A8, "07 00 00 00", 0},
            {"SetAutoDescrambler",
             [](void* s) {
                 return OL_VTSetAutoDescrambler(s, 0xAB, 0x1234, sOL_AutoDescramblerParam{0xCD});
             },
             0x2222B0, "AB 34 12 CD", 0},
        };
    }
};

TEST_F(ProfileTest, EachOperationSendsItsCommand) {
    ExpectEachSends(Operations());
}
TEST_F(ProfileTest, ACommandTheDriverRefusesGivesZero) {
    ExpectEachReportsFailure(Operations());
}
TEST_F(ProfileTest, TheInvalidHandleIsRefused) {
    ExpectEachRefusesTheInvalidHandle(Operations());
}

TEST_F(ProfileTest, ALongestProfileSends261Bytes) {
    // 255 is the most a length byte can state. The sequence wraps past 0xFF on its way, so the
    // data covers nearly every byte value.
    Bytes data = Sequence(255, 0x10);
    EXPECT_EQ(OL_VTSetProfileFilter(TestSession(), 1, 0x0302, 4,
                                    sOL_ProfileFilterParam{0x05, 255, data.data()}),
              1);
    Bytes in = OnlyCommand().in;
    // 261 is a six-byte head plus 255 data bytes. The head is one byte, the word 0x0302 low byte
    // first, one byte, then the profile's code and length.
    ASSERT_EQ(in.size(), 261u);
    EXPECT_EQ(ToHex(Slice(in, 0, 6)), "01 02 03 04 05 FF");
    EXPECT_EQ(Slice(in, 6, 255), data);
}

TEST_F(ProfileTest, AnEmptyOrDatalessProfileAndUnknownActionsAreRefused) {
    // An empty profile is an error here even when its data pointer is valid. Allocating a filter
    // differs: there a zero length is accepted and sent as two zeros.
    ExpectEachRefused({
        {"length 0",
         [this] {
             return OL_VTSetProfileFilter(TestSession(), 1, 2, 3,
                                          sOL_ProfileFilterParam{4, 0, data_});
         }},
        {"data null",
         [] {
             return OL_VTSetProfileFilter(TestSession(), 1, 2, 3,
                                          sOL_ProfileFilterParam{4, 1, nullptr});
         }},
        {"data null, length 0",
         [] {
             return OL_VTSetProfileFilter(TestSession(), 1, 2, 3,
                                          sOL_ProfileFilterParam{4, 0, nullptr});
         }},
        {"action 0", [] { return OL_VTStartStopProfileFilter(TestSession(), 7, 0); }},
        {"action 3", [] { return OL_VTStartStopProfileFilter(TestSession(), 7, 3); }},
    });
}

TEST_F(ProfileTest, AFailedBlockAllocationSendsNothingAndLeaksNothing) {
    {
        // The scope ends before Commands() is called below, so the vector that call builds is not
        // allocated while this object is active.
        AllocationFailure failure(1);
        EXPECT_EQ(
            OL_VTSetProfileFilter(TestSession(), 1, 2, 3, sOL_ProfileFilterParam{4, 1, data_}), 0);
        EXPECT_EQ(failure.allocations(), 1);
        EXPECT_EQ(failure.outstanding(), 0);
    }
    EXPECT_TRUE(Commands().empty());
    // The block must be freed whether the driver accepts or refuses the command. The reply is
    // queued ahead of the counter so that only the library's one allocation is counted.
    for (int managerResult : {0, 1}) {
        QueueReply(managerResult);
        AllocationFailure counting(0);
        OL_VTSetProfileFilter(TestSession(), 1, 2, 3, sOL_ProfileFilterParam{4, 1, data_});
        EXPECT_EQ(counting.allocations(), 1);
        EXPECT_EQ(counting.outstanding(), 0);
    }
}

} // namespace
} // namespace olvtest
