// NDIS activation: the "LoadNdis" value written under the device's hardware key.
#include <climits>

#include "device/device_fixture.h"

namespace olvtest {
namespace {

// Installs a table of cards, switches NDIS by table index and reads the stored value back by
// device path, where nullopt means that nothing was written. Injected failures then check that a
// call which returns 0 has written no value, and that it has given back its memory and its
// registry key. The index counts table entries, not sessions, and most tests rely on UseTable
// running before the activation.
class NdisTest : public DeviceTest {};

TEST_F(NdisTest, AnyNonZeroEnableStoresOneZeroStoresZero) {
    UseTable({Card{TestPath(0)}});
    struct Case {
        int enable;
        uint32_t stored;
    };
    // The stored value is a flag, not the argument: 2, -1 and INT_MIN would expose a plain copy,
    // and the negative ones a test for greater than zero.
    for (Case c : {Case{1, 1}, Case{2, 1}, Case{-1, 1}, Case{INT_MIN, 1}, Case{0, 0}}) {
        EXPECT_EQ(OL_VTActivateNdisDriver(0, c.enable), 1) << c.enable;
        EXPECT_EQ(LoadNdis(TestPath(0)), std::optional<uint32_t>(c.stored)) << c.enable;
    }
    EXPECT_TRUE(Commands().empty());
}

TEST_F(NdisTest, OpensTheHardwareKeyOfAllRegisteredInterfacesForWriting) {
    UseTable({Card{TestPath(0)}});
    ASSERT_EQ(OL_VTActivateNdisDriver(0, 1), 1);
    // The flags are compared whole, so an added filter on present devices would fail here;
    // counting absent devices, tested below, depends on the same choice.
    EXPECT_EQ(OLVP_TestLastClassDevsFlags(), 0x10u);
    OLVP_TestKeyOpen open = OLVP_TestLastKeyOpen();
    EXPECT_EQ(open.scope, 1u);
    EXPECT_EQ(open.hwProfile, 0u);
    EXPECT_EQ(open.keyType, 1u);
    // An exact match: asking for more access than this fails the test just as asking for less
    // does.
    EXPECT_EQ(open.access, 0x20006u);
}

TEST_F(NdisTest, AbsentDevicesCountSoTheIndexCanNameAnotherDeviceThanASessionIndex) {
    Card absent{TestPath(0)};
    absent.present = false;
    // With an absent card at 0 and a present one at 1, activation index 0 reaches path 0 and index
    // 1 reaches path 1, while session index 0 skips the absent card and opens path 1.
    UseTable({absent, Card{TestPath(1)}});
    EXPECT_EQ(OL_VTActivateNdisDriver(0, 1), 1);
    EXPECT_EQ(LoadNdis(TestPath(0)), std::optional<uint32_t>(1));
    EXPECT_EQ(LoadNdis(TestPath(1)), std::nullopt);
    EXPECT_EQ(OL_VTActivateNdisDriver(1, 0), 1);
    EXPECT_EQ(LoadNdis(TestPath(1)), std::optional<uint32_t>(0));

    void* session = nullptr;
    ASSERT_EQ(OL_VTOpenInterfaceSession(0, &session), 1);
    char opened[256] = {};
    OLDM_TestLastOpenPath(opened, sizeof opened);
    EXPECT_EQ(opened, TestPath(1));
    EXPECT_EQ(OL_VTCloseInterfaceSession(session), 1);
}

TEST_F(NdisTest, AnIndexPastTheEndWritesNothing) {
    UseTable({Card{TestPath(0)}, Card{TestPath(1)}});
    // With two cards, 2 is the first index past the end; 256 would become 0 if cut to a byte, and
    // 0xFFFFFFFF would be -1 if taken as signed.
    for (OL_ULONG index : {2u, 3u, 256u, 0xFFFFFFFFu})
        EXPECT_EQ(OL_VTActivateNdisDriver(index, 1), 0) << index;
    EXPECT_EQ(LoadNdis(TestPath(0)), std::nullopt);
    EXPECT_EQ(LoadNdis(TestPath(1)), std::nullopt);
}

TEST_F(NdisTest, TwiceTheSameGivesTheSameResultAndValue) {
    UseTable({Card{TestPath(0)}});
    EXPECT_EQ(OL_VTActivateNdisDriver(0, 1), 1);
    EXPECT_EQ(OL_VTActivateNdisDriver(0, 1), 1);
    EXPECT_EQ(LoadNdis(TestPath(0)), std::optional<uint32_t>(1));
}

// Runs without UseTable, on the card that is there by default. Resetting the table drops the
// written value, so it does not reach later tests.
TEST_F(NdisTest, TheDefaultCardCanBeSwitchedInMemory) {
    const std::string card = "\\\\?\\root#olvcard#0000#{51275229-0ed0-41f8-9b56-0d9395788723}";
    EXPECT_EQ(OL_VTActivateNdisDriver(0, 1), 1);
    EXPECT_EQ(LoadNdis(card), std::optional<uint32_t>(1));
    OLVP_TestResetTable();
    EXPECT_EQ(LoadNdis(card), std::nullopt);
}

// One way for activation to fail. The allocation count tells how far the call got: 0 when it ended
// before the detail record was allocated, 1 when it failed afterwards.
struct FailureCase {
    const char* what;
    int keyAccess;
    void (*arrange)();
    int allocations; // detail records allocated
};

TEST_F(NdisTest, EveryFailureGivesZeroAndLeavesTheValueUnchanged) {
    // The two size overrides stop at different depths: a required size of 0 ends the call before
    // allocating, whereas with 10 the record is allocated and the query itself then fails.
    const FailureCase cases[] = {
        {"no device information set", OLVP_KEY_WRITABLE, [] { OLVP_TestFailClassDevs(1); }, 0},
        {"required detail size 0", OLVP_KEY_WRITABLE,
         [] { OLVP_TestOverrideRequiredDetailSize(1, 0); }, 0},
        {"failed detail query", OLVP_KEY_WRITABLE,
         [] { OLVP_TestOverrideRequiredDetailSize(1, 10); }, 1},
        {"key without write access", OLVP_KEY_READ_ONLY, [] {}, 1},
        {"no hardware key", OLVP_KEY_NONE, [] {}, 1},
        {"failed write", OLVP_KEY_WRITABLE, [] { OLVP_TestFailValueWrites(1); }, 1},
    };
    for (const FailureCase& c : cases) {
        OLVP_TestResetTable();
        Card card{TestPath(0)};
        card.keyAccess = c.keyAccess;
        UseTable({card});
        c.arrange();
        // Constructed with 0 it fails nothing and only counts. It comes after the arranging, so
        // the set-up's own allocations stay out of the count.
        AllocationFailure counting(0);
        EXPECT_EQ(OL_VTActivateNdisDriver(0, 1), 0) << c.what;
        EXPECT_EQ(counting.allocations(), c.allocations) << c.what;
        EXPECT_EQ(counting.outstanding(), 0) << c.what;
        EXPECT_EQ(OLVP_TestOpenKeyCount(), 0u) << c.what << ": key closed";
        EXPECT_EQ(LoadNdis(TestPath(0)), std::nullopt) << c.what;
    }
}

TEST_F(NdisTest, AFailedAllocationOfTheDetailRecordGivesZero) {
    UseTable({Card{TestPath(0)}});
    AllocationFailure failure(1);
    EXPECT_EQ(OL_VTActivateNdisDriver(0, 1), 0);
    // The refused attempt counts as well, which shows that the call got as far as allocating.
    EXPECT_EQ(failure.allocations(), 1);
    EXPECT_EQ(LoadNdis(TestPath(0)), std::nullopt);
}

} // namespace
} // namespace olvtest
