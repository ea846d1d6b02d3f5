// Discovery and sessions: counting, the path lookup behind opening, the names a device must
// have, long and double-byte paths, closing.
#include <cstring>

#include "device/device.h"
#include "device/device_fixture.h"

namespace olvtest {
namespace {

class DiscoveryTest : public DeviceTest {
  protected:
    // The buffer is much larger than the 255 bytes a path may have, so a path of 300 bytes that
    // was handed over uncut would show in the comparison.
    std::string LastOpenPath() {
        char path[1024] = {};
        OLDM_TestLastOpenPath(path, sizeof path);
        return path;
    }
};

const GUID kOtherClass = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// There is no UseTable here, so the lookup runs on the table that SetUp restored.
TEST_F(DiscoveryTest, TheDefaultTableHoldsOneVirtualCard) {
    unsigned char count = 99;
    EXPECT_EQ(OL_VTGetInterfaceNumber(&count), 1);
    EXPECT_EQ(count, 1);
    char path[256];
    ASSERT_EQ(olv::LookUpInterfacePath(0, path, sizeof path), 1);
    EXPECT_STREQ(path, "\\\\?\\root#olvcard#0000#{51275229-0ed0-41f8-9b56-0d9395788723}");
}

// Of the four entries the second is absent and the fourth belongs to another class, which leaves
// two to count.
TEST_F(DiscoveryTest, CountsPresentInterfacesOfTheCardClassOnly) {
    Card absent{TestPath(1)};
    absent.present = false;
    Card other{TestPath(3)};
    other.interfaceClass = &kOtherClass;
    UseTable({Card{TestPath(0)}, absent, Card{TestPath(2)}, other});
    unsigned char count = 0;
    EXPECT_EQ(OL_VTGetInterfaceNumber(&count), 1);
    EXPECT_EQ(count, 2);
    // 0x10 asks for device interfaces and 0x02 for present ones only, so the platform itself is
    // told to leave absent cards out.
    EXPECT_EQ(OLVP_TestLastClassDevsFlags(), 0x12u);
}

// Having no card is not an error for the count, which succeeds with 0. Opening index 0 does fail,
// and it overwrites the null in session with all ones. An empty table and a table with only an
// absent card must behave alike.
TEST_F(DiscoveryTest, NoCardGivesCountZeroAndNoSession) {
    Card absent{TestPath(0)};
    absent.present = false;
    for (const std::vector<Card>& table : {std::vector<Card>{}, std::vector<Card>{absent}}) {
        UseTable(table);
        unsigned char count = 99;
        EXPECT_EQ(OL_VTGetInterfaceNumber(&count), 1);
        EXPECT_EQ(count, 0);
        void* session = nullptr;
        EXPECT_EQ(OL_VTOpenInterfaceSession(0, &session), 0);
        EXPECT_EQ(session, AllOnes());
    }
    EXPECT_EQ(OLDM_TestOpenCount(), 0u);
}

TEST_F(DiscoveryTest, ANullCountIsRefusedBeforeThePlatformIsAsked) {
    EXPECT_EQ(OL_VTGetInterfaceNumber(nullptr), 0);
    // Flags still at 0 mean that no device information set was requested.
    EXPECT_EQ(OLVP_TestLastClassDevsFlags(), 0u);
}

TEST_F(DiscoveryTest, APlatformFailureFailsCountAndOpen) {
    UseTable({Card{TestPath(0)}});
    OLVP_TestFailClassDevs(1);
    unsigned char count = 99;
    EXPECT_EQ(OL_VTGetInterfaceNumber(&count), 0);
    // On a platform failure the count keeps the caller's value, unlike the case without cards,
    // where it is set to 0. The session is set to all ones in both cases.
    EXPECT_EQ(count, 99);
    void* session = nullptr;
    EXPECT_EQ(OL_VTOpenInterfaceSession(0, &session), 0);
    EXPECT_EQ(session, AllOnes());
}

// The count is one byte and stops at its maximum; a plain narrowing of 300 would have given 44.
TEST_F(DiscoveryTest, MoreThan255InterfacesCountAs255) {
    std::vector<Card> table;
    for (int i = 0; i < 300; ++i)
        table.push_back(Card{TestPath(i)});
    UseTable(table);
    unsigned char count = 0;
    EXPECT_EQ(OL_VTGetInterfaceNumber(&count), 1);
    EXPECT_EQ(count, 255);
    void* session = nullptr;
    // Index 255 names the 256th interface, which lies past the reported count of 255 but is in the
    // table. Opening therefore must go by the table and not by the limited count.
    ASSERT_EQ(OL_VTOpenInterfaceSession(255, &session), 1);
    EXPECT_EQ(LastOpenPath(), TestPath(255));
    EXPECT_EQ(OL_VTCloseInterfaceSession(session), 1);
}

// Indexes skip absent entries: with the first entry absent, index 0 opens TestPath(1) and index 1
// opens TestPath(2).
TEST_F(DiscoveryTest, OpensTheIndexAmongPresentInterfaces) {
    Card absent{TestPath(0)};
    absent.present = false;
    UseTable({absent, Card{TestPath(1)}, Card{TestPath(2)}});
    for (unsigned char index : {0, 1}) {
        void* session = nullptr;
        ASSERT_EQ(OL_VTOpenInterfaceSession(index, &session), 1) << int(index);
        EXPECT_NE(session, AllOnes());
        EXPECT_EQ(LastOpenPath(), TestPath(index + 1));
        EXPECT_EQ(OL_VTCloseInterfaceSession(session), 1);
    }
    EXPECT_EQ(OLDM_TestOpenCount(), 2u);
    EXPECT_EQ(OLDM_TestCloseCount(), 2u);
}

TEST_F(DiscoveryTest, AnIndexAtOrAboveTheCountOpensNothing) {
    UseTable({Card{TestPath(0)}, Card{TestPath(1)}});
    // With two cards, 2 is the first index past the end and 255 the largest an unsigned char can
    // hold.
    for (unsigned char index : {2, 3, 255}) {
        void* session = nullptr;
        EXPECT_EQ(OL_VTOpenInterfaceSession(index, &session), 0) << int(index);
        EXPECT_EQ(session, AllOnes());
    }
    EXPECT_EQ(OLDM_TestOpenCount(), 0u);
}

// The pointer is checked before the path lookup, so neither the platform nor the device manager
// sees a call.
TEST_F(DiscoveryTest, ANullHandlePointerIsRefusedAndNothingIsAsked) {
    UseTable({Card{TestPath(0)}});
    EXPECT_EQ(OL_VTOpenInterfaceSession(0, nullptr), 0);
    EXPECT_EQ(OLVP_TestLastClassDevsFlags(), 0u);
    EXPECT_EQ(OLDM_TestOpenCount(), 0u);
}

TEST_F(DiscoveryTest, AFailedOpenLeavesAllOnesWhichClosesHarmlessly) {
    UseTable({Card{TestPath(0)}});
    OLDM_TestFailOpen(1);
    void* session = nullptr;
    EXPECT_EQ(OL_VTOpenInterfaceSession(0, &session), 0);
    EXPECT_EQ(session, AllOnes());
    EXPECT_EQ(LastOpenPath(), TestPath(0)); // the device manager was asked
    // A caller may close whatever an open left in its handle: all ones gives success, and the
    // close count below shows that the device manager was not called.
    EXPECT_EQ(OL_VTCloseInterfaceSession(session), 1);
    EXPECT_EQ(OLDM_TestCloseCount(), 0u);
}

struct NamesCase {
    const char* what;
    std::optional<std::string> friendlyName;
    std::optional<std::string> description;
    bool opens;
};

TEST_F(DiscoveryTest, ADeviceOpensOnlyWithAFriendlyNameAndADescriptionOfAtMost256Bytes) {
    // The limit of 256 bytes includes the terminator, so 255 characters are the longest name that
    // still opens and 256 characters the shortest that is refused.
    const std::string n255(255, 'n'); // 256 bytes with its terminator
    const std::string n256(256, 'n');
    const NamesCase cases[] = {
        {"both", "Card", "Receiver", true},
        {"both empty", "", "", true},
        {"no friendly name", std::nullopt, "Receiver", false},
        {"no description", "Card", std::nullopt, false},
        {"neither", std::nullopt, std::nullopt, false},
        {"friendly name of 256 bytes", n255, "Receiver", true},
        {"description of 256 bytes", "Card", n255, true},
        {"friendly name of 257 bytes", n256, "Receiver", false},
        {"description of 257 bytes", "Card", n256, false},
    };
    for (const NamesCase& c : cases) {
        // The open count checked below is per case, so the device manager's counters start again
        // each time.
        OLDM_TestReset();
        Card card{TestPath(0)};
        card.friendlyName = c.friendlyName;
        card.description = c.description;
        UseTable({card});
        unsigned char count = 0;
        EXPECT_EQ(OL_VTGetInterfaceNumber(&count), 1);
        EXPECT_EQ(count, 1) << c.what << ": counted whatever its names";
        void* session = nullptr;
        EXPECT_EQ(OL_VTOpenInterfaceSession(0, &session), c.opens ? 1 : 0) << c.what;
        EXPECT_EQ(OLDM_TestOpenCount(), c.opens ? 1u : 0u) << c.what;
        // This also runs for the refused cases, where no device was opened and closing must still
        // report success.
        EXPECT_EQ(OL_VTCloseInterfaceSession(session), 1);
    }
}

// The cut leaves room for a terminator in 256 bytes. Lengths 254 and 255 pass whole, since substr
// then returns the full path, and 256 is the first length that loses a byte. A cut path is still
// used for the open and is not treated as an error.
TEST_F(DiscoveryTest, ALongPathIsCutTo255BytesAndThatIsWhatTheDeviceManagerGets) {
    for (size_t length : {254u, 255u, 256u, 257u, 300u, 2000u}) {
        OLDM_TestReset();
        const std::string path = TestPathOfLength(length);
        UseTable({Card{path}});
        void* session = nullptr;
        ASSERT_EQ(OL_VTOpenInterfaceSession(0, &session), 1) << length;
        EXPECT_EQ(LastOpenPath(), path.substr(0, 255)) << length;
        EXPECT_EQ(OL_VTCloseInterfaceSession(session), 1);
    }
}

TEST_F(DiscoveryTest, TheCutNeverLeavesHalfADoubleByteCharacter) {
    // Shift-JIS: 0x82 0xA0 is one character. With its lead byte at 254 the trail byte would be
    // the terminator's place, so the cut path ends before it; at 253 both bytes fit.
    ASSERT_EQ(OLVP_TestSetCodePage(932), 1);
    struct Case {
        size_t leadAt;
        std::string expected;
    };
    std::string path = TestPathOfLength(300);
    // In a path of 300 bytes the 'x' padding covers offsets 22 to 261, so the bytes replaced below
    // lie inside it and only the planted character decides where the cut falls.
    std::string at254 = path, at253 = path;
    at254[254] = '\x82';
    at254[255] = '\xA0';
    at253[253] = '\x82';
    at253[254] = '\xA0';
    // With the lead byte at 254 the expected path has 254 bytes, one fewer than usual; with it at
    // 253 the full 255 bytes remain and end in the trail byte.
    for (const Case& c : {Case{254, at254.substr(0, 254)}, Case{253, at253.substr(0, 255)}}) {
        OLDM_TestReset();
        UseTable({Card{c.leadAt == 254 ? at254 : at253}});
        void* session = nullptr;
        ASSERT_EQ(OL_VTOpenInterfaceSession(0, &session), 1);
        EXPECT_EQ(LastOpenPath(), c.expected) << c.leadAt;
        EXPECT_EQ(OL_VTCloseInterfaceSession(session), 1);
    }
}

// The copy is bounded on both sides: sourceCapacity limits what is read and length what is
// written, terminator included.
TEST_F(DiscoveryTest, BoundedCopyFillsTheRestWithZerosAndKnowsLeadBytes) {
    ASSERT_EQ(OLVP_TestSetCodePage(932), 1);
    struct Case {
        const char* what;
        std::string source;
        size_t sourceCapacity;
        size_t length;
        Bytes expected;
    };
    // In the case where the trail byte would be last, length is 6 and the pair would take offsets
    // 4 and 5. Offset 5 belongs to the terminator, so both bytes are dropped and two zeros follow
    // "abcd". A lead byte with no trail byte after it is dropped as well. The "c" stands in a
    // literal of its own because it would otherwise be read as part of the hex escape before it.
    const Case cases[] = {
        {"short path", "abc", 4, 8, Hex("61 62 63 00 00 00 00 00")},
        {"exactly fits", "abcdefg", 8, 8, Hex("61 62 63 64 65 66 67 00")},
        {"cut", "abcdefghij", 11, 8, Hex("61 62 63 64 65 66 67 00")},
        {"length one", "abc", 4, 1, Hex("00")},
        {"double byte fits",
         "ab\x82\xA0"
         "c",
         6, 6, Hex("61 62 82 A0 63 00")},
        {"trail byte would be last", "abcd\x82\xA0", 7, 6, Hex("61 62 63 64 00 00")},
        {"lead byte then end", "ab\x82", 4, 6, Hex("61 62 00 00 00 00")},
        {"source ends without terminator", "abcdefgh", 3, 8, Hex("61 62 63 00 00 00 00 00")},
    };
    for (const Case& c : cases) {
        // The buffer has exactly the length passed on, so a write outside it damages a guard.
        Guarded buffer(c.length);
        olv::CopyDevicePath(reinterpret_cast<char*>(buffer.data()), c.length, c.source.c_str(),
                            c.sourceCapacity);
        EXPECT_EQ(ToHex(buffer.contents()), ToHex(c.expected)) << c.what;
        EXPECT_TRUE(buffer.guardsIntact()) << c.what;
    }
}

// Both arguments are checked before any platform call, as the flags of 0 show.
TEST_F(DiscoveryTest, PathLookupRefusesANullBufferOrLengthZero) {
    char path[8];
    EXPECT_EQ(olv::LookUpInterfacePath(0, nullptr, 256), 0);
    EXPECT_EQ(olv::LookUpInterfacePath(0, path, 0), 0);
    EXPECT_EQ(OLVP_TestLastClassDevsFlags(), 0u);
}

TEST_F(DiscoveryTest, TheDetailRecordIsAllocatedOnceAndFreedOnEveryPath) {
    UseTable({Card{TestPath(0)}});
    {
        // The first allocation fails, and the count of 1 shows that no second attempt follows.
        // TearDown then checks that this early exit released the information set too.
        AllocationFailure failure(1);
        void* session = nullptr;
        EXPECT_EQ(OL_VTOpenInterfaceSession(0, &session), 0);
        EXPECT_EQ(session, AllOnes());
        EXPECT_EQ(failure.allocations(), 1);
    }
    {
        // Passing 0 lets allocations succeed and only counts them. The outstanding count is read
        // while the session is still open, so the record must be freed by the time the open
        // returns.
        AllocationFailure counting(0);
        void* session = nullptr;
        ASSERT_EQ(OL_VTOpenInterfaceSession(0, &session), 1);
        EXPECT_EQ(counting.allocations(), 1);
        EXPECT_EQ(counting.outstanding(), 0);
        EXPECT_EQ(OL_VTCloseInterfaceSession(session), 1);
    }
    // Only the second block got as far as the device manager.
    EXPECT_EQ(OLDM_TestOpenCount(), 1u);
}

// The platform's answer to the size query is replaced by one too small for the record. Every case
// must end with all ones in the session, nothing left allocated and no call to open a device.
TEST_F(DiscoveryTest, ARequiredDetailSizeOfZeroOrTooSmallOpensNothing) {
    UseTable({Card{TestPath(0)}});
    struct Case {
        DWORD reported;
        int allocations;
    };
    // 0: nothing allocated; 1: smaller than the record's fixed part, which is still allocated
    // whole; 10: the query with the record then fails for lack of room.
    for (Case c : {Case{0, 0}, Case{1, 1}, Case{10, 1}}) {
        OLVP_TestOverrideRequiredDetailSize(1, c.reported);
        AllocationFailure counting(0);
        void* session = nullptr;
        EXPECT_EQ(OL_VTOpenInterfaceSession(0, &session), 0) << c.reported;
        EXPECT_EQ(session, AllOnes());
        EXPECT_EQ(counting.allocations(), c.allocations) << c.reported;
        // In the cases 1 and 10 the record was allocated before the open failed, so the failing
        // path has to free it.
        EXPECT_EQ(counting.outstanding(), 0);
    }
    EXPECT_EQ(OLDM_TestOpenCount(), 0u);
}

// Neither value stands for an open device, so both count as closed already and give success.
TEST_F(DiscoveryTest, ClosingAllOnesOrNullCallsNothing) {
    EXPECT_EQ(OL_VTCloseInterfaceSession(AllOnes()), 1);
    EXPECT_EQ(OL_VTCloseInterfaceSession(nullptr), 1);
    EXPECT_EQ(OLDM_TestCloseCount(), 0u);
}

// A real handle does reach the device manager, whose answer decides the result: the first close
// gives 1 and the second 0.
TEST_F(DiscoveryTest, ClosingReportsTheDeviceManagersResult) {
    UseTable({Card{TestPath(0)}});
    void* session = nullptr;
    ASSERT_EQ(OL_VTOpenInterfaceSession(0, &session), 1);
    EXPECT_EQ(OL_VTCloseInterfaceSession(session), 1);
    EXPECT_EQ(OLDM_TestCloseCount(), 1u);
    // The device manager no longer knows the handle and refuses to close it again.
    EXPECT_EQ(OL_VTCloseInterfaceSession(session), 0);
}

// No path is kept from one open to the next: once the table is replaced, the same index 0 leads to
// TestPath(7).
TEST_F(DiscoveryTest, EachOpenResolvesTheIndexAnew) {
    UseTable({Card{TestPath(0)}});
    void* first = nullptr;
    ASSERT_EQ(OL_VTOpenInterfaceSession(0, &first), 1);
    EXPECT_EQ(LastOpenPath(), TestPath(0));
    UseTable({Card{TestPath(7)}});
    void* second = nullptr;
    ASSERT_EQ(OL_VTOpenInterfaceSession(0, &second), 1);
    EXPECT_EQ(LastOpenPath(), TestPath(7));
    // The first session still closes although its card has left the table, because closing needs
    // only the handle.
    EXPECT_EQ(OL_VTCloseInterfaceSession(first), 1);
    EXPECT_EQ(OL_VTCloseInterfaceSession(second), 1);
}

TEST_F(DiscoveryTest, DiscoveryAndSessionsSendNoCommand) {
    UseTable({Card{TestPath(0)}});
    unsigned char count = 0;
    OL_VTGetInterfaceNumber(&count);
    void* session = nullptr;
    ASSERT_EQ(OL_VTOpenInterfaceSession(0, &session), 1);
    EXPECT_EQ(OL_VTCloseInterfaceSession(session), 1);
    // Counting, opening and closing get by without a single command to the card.
    EXPECT_TRUE(Commands().empty());
}

} // namespace
} // namespace olvtest
