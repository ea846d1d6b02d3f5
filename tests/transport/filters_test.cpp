// Filters and transport pipes: the command each operation sends, argument tests, the allocation
// and pipe blocks byte by byte, what is stored back and what is left alone.
#include "transport/command_cases.h"

namespace olvtest {
namespace {

// Alloc and Extend fix the scalar arguments to values that are easy to tell apart, so a byte in
// the wrong place shows up in the expected hex. Tests vary the patterns, the profile and the
// result pointers. Operations() supplies the shared checks, and the tests after it pin down block
// layout, stored results and heap use.
class FiltersTest : public LibraryTest {
  protected:
    unsigned char patternA_[2] = {0xA1, 0xA2};
    unsigned char patternB_[2] = {0xB1, 0xB2};
    unsigned char profileData_[3] = {0x01, 0x02, 0x03};
    // The record points at profileData_ and states its length, 3, so the two must be changed
    // together.
    sOL_ProfileFilterParam profile_{0x66, 3, profileData_};
    sOL_AutoDescramblerParam automatic_{0x77};

    // The block is 11 22, then 0x4433 as 33 44, then 55, the automatic descrambler byte, the
    // pattern length, both patterns, the profile's code, length and data, and a closing zero. Its
    // size is 10 + 2 * pattern length + profile length: with patterns of 2 and a profile of 3 that
    // makes 17 bytes.
    unsigned char Alloc(void* session, OL_ULONG* handle, unsigned char length, unsigned char* a,
                        unsigned char* b, sOL_ProfileFilterParam* profile,
                        unsigned char* profileResult = nullptr,
                        sOL_AutoDescramblerParam* automatic = nullptr,
                        unsigned char* automaticResult = nullptr) {
        return OL_VTAllocFilter(session, handle, 0x11, 0x22, 0x4433, length, a, b, nullptr, nullptr,
                                0, 0, 0x55, profile, profileResult, automatic, automaticResult);
    }

    // The block is the handle low byte first, then 33, the word 0x2211 as 11 22, then 44, the
    // automatic descrambler byte, the profile's code, length and data, and two closing zeros. That
    // makes 13 bytes plus the profile data. The word is passed before 0x33 but sent after it.
    unsigned char Extend(void* session, OL_ULONG handle, sOL_ProfileFilterParam* profile,
                         unsigned char* profileResult = nullptr,
                         sOL_AutoDescramblerParam* automatic = nullptr,
                         unsigned char* automaticResult = nullptr) {
        return OL_VTExtendTransportPipe(session, handle, 0x2211, 0x33, 0x44, profile, profileResult,
                                        automatic, automaticResult);
    }

    // The start and stop rows call the same function: action 1 must send code 0x22229C and action
    // 2 code 0x2222A0, each with just the four handle bytes. The out-parameters are static because
    // the lambdas outlive this method's frame.
    std::vector<Sent> Operations() {
        static unsigned char count;
        static sOL_IntelligentProperties intelligent;
        static sOL_FilterProperties properties;
        static OL_ULONG handle;
        return {
            {"GetFilterNumber", [](void* s) { return OL_VTGetFilterNumber(s, &count); }, 0x222280,
             "", 1},
            {"GetOrlemIntelligentProperties",
             [](void* s) { return OL_VTGetOrlemIntelligentProperties(s, &intelligent); }, 0x222284,
             "", 4},
            {"GetFilterProperties",
             [](void* s) { return OL_VTGetFilterProperties(s, 0xFE, &properties); }, 0x222288, "FE",
             4},
            {"AllocFilter",
             [this](void* s) {
                 // The answer block is 6 bytes: four for the handle and one for each result. It
                 // keeps that size here although no result pointer for the profile or the
                 // automatic descrambler is given.
                 return Alloc(s, &handle, 2, patternA_, patternB_, &profile_, nullptr, &automatic_);
             },
             0x22228C, "11 22 33 44 55 77 02 A1 A2 B1 B2 66 03 01 02 03 00", 6},
            {"FreeFilter", [](void* s) { return OL_VTFreeFilter(s, 0x12345678); }, 0x222290,
             "78 56 34 12", 0},
            {"ModifyFilterParam",
             [this](void* s) {
                 // The handle 0x01020304 goes out as 04 03 02 01, followed by one length byte that
                 // serves both patterns.
                 return OL_VTModifyFilterParam(s, 0x01020304, 2, patternA_, patternB_, nullptr,
                                               nullptr);
             },
             0x222298, "04 03 02 01 02 A1 A2 B1 B2", 0},
            {"StartFilter", [](void* s) { return OL_VTStartStopFilter(s, 0x0100, 1); }, 0x22229C,
             "00 01 00 00", 0},
            {"StopFilter", [](void* s) { return OL_VTStartStopFilter(s, 0xFFFFFFFF, 2); }, 0x2222A0,
             "FF FF FF FF", 0},
            {"ExtendTransportPipe",
             [this](void* s) { return Extend(s, 0x0A0B0C0D, &profile_, nullptr, &automatic_); },
             0x2222B4, "0D 0C 0B 0A 33 11 22 44 77 66 03 01 02 03 00 00", 2},
        };
    }
};

TEST_F(FiltersTest, EachOperationSendsItsCommand) {
    ExpectEachSends(Operations());
}
TEST_F(FiltersTest, ACommandTheDriverRefusesGivesZero) {
    ExpectEachReportsFailure(Operations());
}
TEST_F(FiltersTest, TheInvalidHandleIsRefused) {
    ExpectEachRefusesTheInvalidHandle(Operations());
}

TEST_F(FiltersTest, NullPointersFilterHandleZeroAndUnknownActionsAreRefused) {
    // Each row spoils one argument of an otherwise acceptable call, so a refusal can be put down
    // to that argument. Actions 0 and 3 are the neighbours of the valid 1 and 2.
    ExpectEachRefused({
        {"count null", [] { return OL_VTGetFilterNumber(TestSession(), nullptr); }},
        {"intelligent null",
         [] { return OL_VTGetOrlemIntelligentProperties(TestSession(), nullptr); }},
        {"properties null", [] { return OL_VTGetFilterProperties(TestSession(), 0, nullptr); }},
        {"alloc handle null",
         [this] { return Alloc(TestSession(), nullptr, 2, patternA_, patternB_, &profile_); }},
        {"free 0", [] { return OL_VTFreeFilter(TestSession(), 0); }},
        {"modify 0",
         [this] {
             return OL_VTModifyFilterParam(TestSession(), 0, 2, patternA_, patternB_, nullptr,
                                           nullptr);
         }},
        {"start 0", [] { return OL_VTStartStopFilter(TestSession(), 0, 1); }},
        {"extend 0", [this] { return Extend(TestSession(), 0, &profile_); }},
        {"action 0", [] { return OL_VTStartStopFilter(TestSession(), 5, 0); }},
        {"action 3", [] { return OL_VTStartStopFilter(TestSession(), 5, 3); }},
        {"action 255", [] { return OL_VTStartStopFilter(TestSession(), 5, 255); }},
        {"modify length 0",
         [this] {
             // Length 0 is refused here because both patterns are present. With a pattern missing,
             // the same function returns 1 and sends nothing whatever the length, as a later test
             // shows.
             return OL_VTModifyFilterParam(TestSession(), 5, 0, patternA_, patternB_, nullptr,
                                           nullptr);
         }},
    });
}

TEST_F(FiltersTest, PropertyRecordsReceiveTheDriverBytes) {
    // The three replies are matched to the three calls by order alone, so a reordered call would
    // receive another record's bytes.
    QueueReply(0, "01 10 02 00");
    QueueReply(0, "04 02 03 00");
    QueueReply(0, "20");
    sOL_FilterProperties properties;
    sOL_IntelligentProperties intelligent;
    unsigned char count = 0;
    ASSERT_EQ(OL_VTGetFilterProperties(TestSession(), 3, &properties), 1);
    ASSERT_EQ(OL_VTGetOrlemIntelligentProperties(TestSession(), &intelligent), 1);
    ASSERT_EQ(OL_VTGetFilterNumber(TestSession(), &count), 1);
    EXPECT_EQ(ToHex(reinterpret_cast<unsigned char*>(&properties), 4), "01 10 02 00");
    EXPECT_EQ(ToHex(reinterpret_cast<unsigned char*>(&intelligent), 4), "04 02 03 00");
    EXPECT_EQ(count, 0x20);
}

// ---- OL_VTAllocFilter

TEST_F(FiltersTest, AllocWithoutPatternsOrProfileSendsTenBytes) {
    // With no patterns and no profile only the fixed part is left: five scalar bytes, then zeros
    // for the descrambler byte, the pattern length, the profile's code and length, and the closing
    // byte.
    OL_ULONG handle = 0;
    EXPECT_EQ(Alloc(TestSession(), &handle, 0, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(ToHex(OnlyCommand().in), "11 22 33 44 55 00 00 00 00 00");
}

TEST_F(FiltersTest, AllocOfTheLongestPatternsAndProfileSends775Bytes) {
    // 255 is the largest value a length byte can hold. The three sequences start at different
    // values, so swapped or shifted parts cannot compare equal. Values wrap past 0xFF: the one
    // from 0x80 reaches 0x00 at index 128.
    Bytes a = Sequence(255, 0x00), b = Sequence(255, 0x80), data = Sequence(255, 0x40);
    sOL_ProfileFilterParam profile{0x9A, 255, data.data()};
    OL_ULONG handle = 0;
    EXPECT_EQ(Alloc(TestSession(), &handle, 255, a.data(), b.data(), &profile), 1);
    Bytes in = OnlyCommand().in;
    // 775 is 10 + 255 + 255 + 255. The offsets below follow from it: pattern A at 7, B at 7 + 255
    // = 262, the profile's code and length at 517, its data at 519 and the closing zero at 774.
    ASSERT_EQ(in.size(), 775u);
    EXPECT_EQ(ToHex(Slice(in, 0, 7)), "11 22 33 44 55 00 FF");
    EXPECT_EQ(Slice(in, 7, 255), a);
    EXPECT_EQ(Slice(in, 262, 255), b);
    EXPECT_EQ(ToHex(Slice(in, 517, 2)), "9A FF");
    EXPECT_EQ(Slice(in, 519, 255), data);
    EXPECT_EQ(in[774], 0x00);
}

TEST_F(FiltersTest, AllocSendsAbsentPatternsAndTheReservedByteAsZeros) {
    // Declared ahead of the loop so that it is in force for each block the calls build. The zeros
    // expected below must be written by the library rather than happen to be in fresh memory.
    PoisonedHeap heap;
    struct Case {
        const char* name;
        bool a, b;
        const char* in;
    };
    const Case cases[] = {
        {"no A", false, true, "11 22 33 44 55 00 02 00 00 B1 B2 00 00 00"},
        {"no B", true, false, "11 22 33 44 55 00 02 A1 A2 00 00 00 00 00"},
        {"neither", false, false, "11 22 33 44 55 00 02 00 00 00 00 00 00 00"},
    };
    // A missing pattern keeps its room in the block. In the first case the length stays 02 and two
    // zeros stand in for A, so B still starts at offset 9.
    for (const Case& k : cases) {
        // Clears the commands recorded for the case before, since OnlyCommand() is used to read a
        // single one.
        OLDM_TestReset();
        OL_ULONG handle = 0;
        EXPECT_EQ(Alloc(TestSession(), &handle, 2, k.a ? patternA_ : nullptr,
                        k.b ? patternB_ : nullptr, nullptr),
                  1)
            << k.name;
        EXPECT_EQ(ToHex(OnlyCommand().in), k.in) << k.name;
    }
}

TEST_F(FiltersTest, AZeroLengthProfileIsTwoZerosWhateverItsCodeAndReadsNoData) {
    // Never read: a zero length names no data.
    sOL_ProfileFilterParam profile{0x9A, 0, reinterpret_cast<unsigned char*>(uintptr_t{1})};
    OL_ULONG handle = 0;
    EXPECT_EQ(Alloc(TestSession(), &handle, 0, nullptr, nullptr, &profile), 1);
    // The profile's code 0x9A does not appear: the code and the length are both sent as 00, the
    // same block as with no profile at all.
    EXPECT_EQ(ToHex(OnlyCommand().in), "11 22 33 44 55 00 00 00 00 00");
}

TEST_F(FiltersTest, AllocRefusesAProfileThatStatesDataButGivesNone) {
    sOL_ProfileFilterParam profile{0x9A, 4, nullptr};
    // The out-parameters start from recognisable values, so a refusal that wrote to them, even a
    // zero, would be noticed.
    OL_ULONG handle = 0x5555;
    unsigned char profileResult = 0x11, automaticResult = 0x22;
    EXPECT_EQ(Alloc(TestSession(), &handle, 2, patternA_, patternB_, &profile, &profileResult,
                    &automatic_, &automaticResult),
              0);
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(handle, 0x5555u);
    EXPECT_EQ(profileResult, 0x11);
    EXPECT_EQ(automaticResult, 0x22);
}

TEST_F(FiltersTest, AllocStoresTheHandleAndTheResultsAskedFor) {
    struct Case {
        bool profileResult, automaticResult;
    };
    // The four combinations show that each result has a fixed place in the answer. Leaving one
    // pointer null must not move the other result, so E2 still reaches automaticResult when
    // profileResult is not asked for.
    for (const Case& k :
         {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}}) {
        OLDM_TestReset();
        // The first four bytes are the handle, low byte first, giving 0x12345678. E1 is the
        // profile result and E2 the automatic descrambler result.
        QueueReply(0, "78 56 34 12 E1 E2");
        OL_ULONG handle = 0;
        unsigned char profileResult = 0x11, automaticResult = 0x22;
        EXPECT_EQ(Alloc(TestSession(), &handle, 2, patternA_, patternB_, &profile_,
                        k.profileResult ? &profileResult : nullptr, &automatic_,
                        k.automaticResult ? &automaticResult : nullptr),
                  1);
        EXPECT_EQ(Commands().size(), 1u);
        EXPECT_EQ(handle, 0x12345678u);
        EXPECT_EQ(profileResult, k.profileResult ? 0xE1 : 0x11);
        EXPECT_EQ(automaticResult, k.automaticResult ? 0xE2 : 0x22);
    }
}

TEST_F(FiltersTest, AFailedAllocLeavesEveryOutParameterAlone) {
    // The reply carries a full answer together with a nonzero result, which means failure. The
    // answer bytes are therefore there to be copied, and the test shows that the result is checked
    // before anything is stored.
    Reply reply;
    reply.result = 1;
    reply.bytes = Hex("78 56 34 12 E1 E2");
    QueueReply(reply);
    OL_ULONG handle = 0x5555;
    unsigned char profileResult = 0x11, automaticResult = 0x22;
    EXPECT_EQ(Alloc(TestSession(), &handle, 2, patternA_, patternB_, &profile_, &profileResult,
                    &automatic_, &automaticResult),
              0);
    EXPECT_EQ(handle, 0x5555u);
    EXPECT_EQ(profileResult, 0x11);
    EXPECT_EQ(automaticResult, 0x22);
}

// Has the callback's signature so that it can be passed to the library, and fails the running test
// if it is ever invoked.
void OL_CALLBACK MustNotBeCalled(void*, OL_ULONG, unsigned char*, OL_ULONG, OL_ULONG, void*) {
    ADD_FAILURE() << "the filter callback was called";
}

TEST_F(FiltersTest, CallbackContextAndExtraValuesAreNeitherTestedNorSent) {
    int context = 0;
    OL_ULONG handle = 0;
    // The block expected from this call is the same ten bytes as for an allocation with null
    // callback and context, so neither pointer and neither of the two extra values takes up room
    // in it.
    EXPECT_EQ(OL_VTAllocFilter(TestSession(), &handle, 0x11, 0x22, 0x4433, 0, nullptr, nullptr,
                               &MustNotBeCalled, &context, 0xDEADBEEF, 0xFEEDFACE, 0x55, nullptr,
                               nullptr, nullptr, nullptr),
              1);
    EXPECT_EQ(OL_VTModifyFilterParam(TestSession(), 9, 2, patternA_, patternB_, &MustNotBeCalled,
                                     &context),
              1);
    std::vector<Command> sent = Commands();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(ToHex(sent[0].in), "11 22 33 44 55 00 00 00 00 00");
    EXPECT_EQ(ToHex(sent[1].in), "09 00 00 00 02 A1 A2 B1 B2");
}

// ---- OL_VTExtendTransportPipe

TEST_F(FiltersTest, PipeBytesFourToSevenAreByteAThePipeWordThenByteB) {
    PoisonedHeap heap;
    // The word is the third argument, yet its bytes EF BE land between 5A and A5. Four different
    // byte values make any other order visible.
    EXPECT_EQ(OL_VTExtendTransportPipe(TestSession(), 0x0A0B0C0D, 0xBEEF, 0x5A, 0xA5, nullptr,
                                       nullptr, nullptr, nullptr),
              1);
    Bytes in = OnlyCommand().in;
    ASSERT_EQ(in.size(), 13u);
    EXPECT_EQ(ToHex(Slice(in, 4, 4)), "5A EF BE A5");
    // No descrambling record, empty profile block, two reserved zeros.
    EXPECT_EQ(ToHex(in), "0D 0C 0B 0A 5A EF BE A5 00 00 00 00 00");
}

TEST_F(FiltersTest, PipeWithALongProfileCarriesItWhole) {
    Bytes data = Sequence(255, 0x01);
    sOL_ProfileFilterParam profile{0x42, 255, data.data()};
    EXPECT_EQ(Extend(TestSession(), 1, &profile), 1);
    Bytes in = OnlyCommand().in;
    // The profile's data starts at 11, after the 8 bytes checked in the test above, the
    // descrambler byte, the code and the length. The closing zeros are then at 11 + 255 = 266 and
    // 267.
    ASSERT_EQ(in.size(), 13u + 255u);
    EXPECT_EQ(ToHex(Slice(in, 8, 3)), "00 42 FF");
    EXPECT_EQ(Slice(in, 11, 255), data);
    EXPECT_EQ(ToHex(Slice(in, 266, 2)), "00 00");
}

TEST_F(FiltersTest, PipeZeroLengthProfileIsTwoZeros) {
    // The data pointer is an address that cannot be read, so touching it despite the zero length
    // would crash the test.
    sOL_ProfileFilterParam profile{0x9A, 0, reinterpret_cast<unsigned char*>(uintptr_t{1})};
    EXPECT_EQ(Extend(TestSession(), 1, &profile), 1);
    EXPECT_EQ(ToHex(OnlyCommand().in), "01 00 00 00 33 11 22 44 00 00 00 00 00");
}

TEST_F(FiltersTest, PipeRefusesAProfileThatStatesDataButGivesNone) {
    // A stated length of 1 is the smallest that calls for data, so with a null pointer the call
    // must stop before building a command.
    sOL_ProfileFilterParam profile{0x9A, 1, nullptr};
    unsigned char profileResult = 0x11, automaticResult = 0x22;
    EXPECT_EQ(Extend(TestSession(), 1, &profile, &profileResult, &automatic_, &automaticResult), 0);
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(profileResult, 0x11);
    EXPECT_EQ(automaticResult, 0x22);
}

TEST_F(FiltersTest, PipeStoresTheResultsAskedForAndNothingOnFailure) {
    // This is the driver's result, where 0 means success. The library reports the opposite way
    // round, 1 for success and 0 for failure, hence the conversion in the check on Extend.
    for (int result : {0, 1}) {
        for (bool wanted : {true, false}) {
            OLDM_TestReset();
            Reply reply;
            reply.result = result;
            reply.bytes = Hex("E1 E2");
            QueueReply(reply);
            unsigned char profileResult = 0x11, automaticResult = 0x22;
            EXPECT_EQ(Extend(TestSession(), 1, &profile_, wanted ? &profileResult : nullptr,
                             &automatic_, &automaticResult),
                      result == 0 ? 1 : 0);
            // The profile result changes only if the command succeeded and its pointer was given.
            // The automatic result is always asked for, so it depends on success alone.
            EXPECT_EQ(profileResult, result == 0 && wanted ? 0xE1 : 0x11);
            EXPECT_EQ(automaticResult, result == 0 ? 0xE2 : 0x22);
        }
    }
}

// A driver that writes less than the answer block: the block is handed over zeroed, so the bytes
// it did not write are stored back as zeros. The same call answered in full just before leaves
// its answer on the stack where the next call's answer block lies, so a block that is not
// cleared shows those bytes.
TEST_F(FiltersTest, AShortAnswerGivesZerosForTheBytesTheDriverDidNotWrite) {
    // Each case is called twice through the same function object, first with the full answer and
    // then with the short one. outAtSend is the answer block as the driver must find it on the
    // second call. storesHandle is false for the pipe operation, whose lambda ignores the handle
    // pointer.
    struct Case {
        const char* name;
        const char* fullAnswer;
        const char* shortAnswer;
        const char* outAtSend;
        bool storesHandle;
        std::function<unsigned char(OL_ULONG*, unsigned char*, unsigned char*)> call;
    };
    const Case cases[] = {
        {"AllocFilter", "F1 F2 F3 F4 F5 F6", "78 56", "00 00 00 00 00 00", true,
         [this](OL_ULONG* handle, unsigned char* profileResult, unsigned char* automaticResult) {
             return Alloc(TestSession(), handle, 2, patternA_, patternB_, &profile_, profileResult,
                          &automatic_, automaticResult);
         }},
        {"ExtendTransportPipe", "F1 F2", "", "00 00", false,
         [this](OL_ULONG*, unsigned char* profileResult, unsigned char* automaticResult) {
             return Extend(TestSession(), 1, &profile_, profileResult, &automatic_,
                           automaticResult);
         }},
    };
    for (const Case& k : cases) {
        OLDM_TestReset();
        QueueReply(0, k.fullAnswer);
        QueueReply(0, k.shortAnswer);
        OL_ULONG handle = 0x5555;
        unsigned char profileResult = 0x11, automaticResult = 0x22;
        // Back to back: nothing in between to overwrite the first answer's bytes.
        const unsigned char full = k.call(&handle, &profileResult, &automaticResult);
        const unsigned char cut = k.call(&handle, &profileResult, &automaticResult);
        EXPECT_EQ(full, 1) << k.name;
        EXPECT_EQ(cut, 1) << k.name;
        std::vector<Command> sent = Commands();
        ASSERT_EQ(sent.size(), 2u) << k.name;
        // Entry 1 is the second call. Its answer block must be all zeros at the moment of sending,
        // before the short reply is written into it.
        EXPECT_EQ(ToHex(sent[1].outAtSend), k.outAtSend) << k.name;
        if (k.storesHandle) {
            // The short answer gives 78 56, and the two cleared bytes complete the handle as
            // 0x00005678. Bytes left from the full answer would give 0xF4F35678.
            EXPECT_EQ(handle, 0x5678u) << k.name;
        }
        // The full answer put nonzero bytes in both results, so zeros here show that the second
        // call stored its own.
        EXPECT_EQ(profileResult, 0x00) << k.name;
        EXPECT_EQ(automaticResult, 0x00) << k.name;
    }
}

// ---- OL_VTModifyFilterParam

TEST_F(FiltersTest, ModifyWithoutBothPatternsSucceedsAndSendsNothing) {
    struct Case {
        const char* name;
        unsigned char length;
        bool a, b;
    };
    // The last case pairs a missing pattern with length 0. It must still return 1, which shows
    // that the missing pattern is looked at before the length is refused.
    const Case cases[] = {
        {"no A", 2, false, true},
        {"no B", 2, true, false},
        {"neither", 2, false, false},
        {"no A, length 0", 0, false, true},
    };
    // Commands are not reset between cases, because none of them may record one.
    for (const Case& k : cases) {
        EXPECT_EQ(OL_VTModifyFilterParam(TestSession(), 9, k.length, k.a ? patternA_ : nullptr,
                                         k.b ? patternB_ : nullptr, nullptr, nullptr),
                  1)
            << k.name;
        EXPECT_TRUE(Commands().empty()) << k.name;
    }
}

TEST_F(FiltersTest, ModifyOfTheLongestPatternsSends515Bytes) {
    Bytes a = Sequence(255, 0x00), b = Sequence(255, 0x80);
    EXPECT_EQ(OL_VTModifyFilterParam(TestSession(), 7, 255, a.data(), b.data(), nullptr, nullptr),
              1);
    Bytes in = OnlyCommand().in;
    // 515 is 4 handle bytes, 1 length byte and two patterns of 255. Pattern B therefore starts at
    // 5 + 255 = 260.
    ASSERT_EQ(in.size(), 515u);
    EXPECT_EQ(ToHex(Slice(in, 0, 5)), "07 00 00 00 FF");
    EXPECT_EQ(Slice(in, 5, 255), a);
    EXPECT_EQ(Slice(in, 260, 255), b);
}

// ---- variable blocks on the heap

TEST_F(FiltersTest, AFailedBlockAllocationSendsNothingWritesNothingAndLeaksNothing) {
    // One signature covers all three operations. The lambdas ignore the pointers their operation
    // has no use for, and the two flags say which out-parameters are worth checking afterwards.
    struct Call {
        const char* name;
        bool takesHandle, takesResult; // the out-parameters the operation is given
        std::function<unsigned char(OL_ULONG*, unsigned char*)> call;
    };
    const Call calls[] = {
        {"AllocFilter", true, true,
         [this](OL_ULONG* handle, unsigned char* result) {
             return Alloc(TestSession(), handle, 2, patternA_, patternB_, &profile_, result);
         }},
        {"ExtendTransportPipe", false, true,
         [this](OL_ULONG*, unsigned char* result) {
             return Extend(TestSession(), 1, &profile_, result);
         }},
        {"ModifyFilterParam", false, false,
         [this](OL_ULONG*, unsigned char*) {
             return OL_VTModifyFilterParam(TestSession(), 1, 2, patternA_, patternB_, nullptr,
                                           nullptr);
         }},
    };
    // The names bind to the members of Call by position, so they must follow its order of
    // declaration.
    for (const auto& [name, takesHandle, takesResult, call] : calls) {
        OLDM_TestReset();
        OL_ULONG handle = 0x5555;
        unsigned char result = 0x11;
        {
            // The inner scope ends this object before Commands() builds its vector, keeping the
            // test's own allocations away from it. The call must try exactly one allocation,
            // return 0 and leave nothing outstanding.
            AllocationFailure failure(1);
            EXPECT_EQ(call(&handle, &result), 0) << name;
            EXPECT_EQ(failure.allocations(), 1) << name;
            EXPECT_EQ(failure.outstanding(), 0) << name;
        }
        EXPECT_TRUE(Commands().empty()) << name;
        if (takesHandle) {
            EXPECT_EQ(handle, 0x5555u) << name;
        }
        if (takesResult) {
            EXPECT_EQ(result, 0x11) << name;
        }
        // And on the path that sends, the block is freed too.
        for (int managerResult : {0, 1}) {
            // The reply is queued before counting starts, so that any memory the queue needs is
            // not counted as the library's. Both results are tried because the block has to be
            // freed after a refused command as well as after a successful one.
            QueueReply(managerResult);
            AllocationFailure counting(0);
            call(&handle, &result);
            EXPECT_EQ(counting.allocations(), 1) << name;
            EXPECT_EQ(counting.outstanding(), 0) << name;
        }
    }
}

} // namespace
} // namespace olvtest
