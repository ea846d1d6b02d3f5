// Allocation failures on every path that allocates. Each path runs with its first allocation
// failing, then its second, and so on, until every allocation is granted and the call goes
// through. A run with a failing allocation must give the path's failure result, send nothing,
// leave nothing allocated and leave the caller's memory as it was; the run that goes through
// must free everything it made (the access lists are freed by the row itself).
//
// The reader exchange keeps its block on the stack: its rows make no allocation at all, so the
// smart-card operations go through even while every allocation fails.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/standin_test.h"
#include "robustness/caller.h"

namespace olvtest {
namespace {

struct AllocatingPath {
    const char* name;
    int allocations; // heap blocks the call makes
    long failure;    // its result when one of them cannot be made
    long success;    // its result once every block is made and the device answers
    size_t commands; // commands it sends then
    std::function<void(Caller&)> prepare;
    std::function<long(Caller&)> call;
    // What the call did beyond the caller's memory, and what a run with a failing allocation
    // leaves: no session opened, no registry value written.
    std::function<std::string(Caller&)> effects = [](Caller&) { return std::string(); };
    const char* failureEffects = "";
};

void Nothing(Caller&) {}

// Discovery and NDIS activation: one present card served by the test backend.
const char kCardPath[] = "\\\\?\\root#olvtest#0000#{51275229-0ed0-41f8-9b56-0d9395788723}";
void OneCard(Caller&) {
    OLVP_TestInterface card{
        kCardPath, 1, "OLVantra test card", "OLVantra receiver (test)", nullptr, OLVP_KEY_WRITABLE};
    ASSERT_EQ(OLVP_TestSetTable(&card, 1), 0);
}
std::string SessionEffects(Caller& c) {
    return std::string(c.session == AllOnes() ? "no session" : "a session") + ", " +
           std::to_string(OLDM_TestOpenCount()) + " opened";
}
std::string NdisEffects(Caller&) {
    DWORD type = 0, length = 0;
    return OLVP_TestGetValue(kCardPath, "LoadNdis", &type, nullptr, 0, &length) != 0
               ? "LoadNdis written"
               : "LoadNdis absent";
}

// The reader answers every command of the smart-card rows: lock granted, then the answer.
void ScriptReader(const std::string& answer) {
    QueueReply(0);         // access lock
    QueueReply(0, answer); // reader exchange
}

const std::vector<AllocatingPath>& Paths() {
    static const std::vector<AllocatingPath> paths = {
        {"OL_VTReadNvram", 1, 0, 1, 1, Nothing,
         [](Caller& c) {
             return OL_VTReadNvram(TestSession(), 0x00, 0x10, 16, c.data.data(), c.byte1.data());
         }},
        {"OL_VTWriteNvram", 1, 0, 1, 1, Nothing,
         [](Caller&) {
             Bytes bytes = Pattern(255, 1);
             return OL_VTWriteNvram(TestSession(), 0x01, 0x02, 255, bytes.data());
         }},
        {"OL_VTExtDiseqcCommand", 1, 0, 1, 1,
         [](Caller& c) {
             sOL_DiseqcSlaveCommand slave{0x77, 4, c.data.data()};
             std::memcpy(c.record.data(), &slave, sizeof slave);
         },
         [](Caller& c) {
             unsigned char message[] = {0x38, 0xF0, 0x00};
             sOL_DiseqcMasterCommand master{{0xE0, 0x10, 0x38}, 3, message};
             return OL_VTExtDiseqcCommand(TestSession(), 1, master, c.as<sOL_DiseqcSlaveCommand>());
         }},
        {"OL_VTAllocFilter", 1, 0, 1, 1, Nothing,
         [](Caller& c) {
             Bytes a = Pattern(255, 0x10), b = Pattern(255, 0x80);
             Bytes profileData = Pattern(255, 0x40);
             sOL_ProfileFilterParam profile{0x05, 255, profileData.data()};
             sOL_AutoDescramblerParam descrambling{0x01};
             return OL_VTAllocFilter(TestSession(), c.count(), 1, 2, 0x0100, 255, a.data(),
                                     b.data(), nullptr, nullptr, 0, 0, 4, &profile, c.byte1.data(),
                                     &descrambling, c.byte2.data());
         }},
        {"OL_VTExtendTransportPipe", 1, 0, 1, 1, Nothing,
         [](Caller& c) {
             Bytes profileData = Pattern(255, 0x40);
             sOL_ProfileFilterParam profile{0x05, 255, profileData.data()};
             sOL_AutoDescramblerParam descrambling{0x01};
             return OL_VTExtendTransportPipe(TestSession(), 0x1234, 0x0102, 3, 4, &profile,
                                             c.byte1.data(), &descrambling, c.byte2.data());
         }},
        {"OL_VTSetProfileFilter", 1, 0, 1, 1, Nothing,
         [](Caller&) {
             Bytes profileData = Pattern(255, 0x40);
             return OL_VTSetProfileFilter(TestSession(), 1, 0x0203, 4,
                                          sOL_ProfileFilterParam{0x05, 255, profileData.data()});
         }},
        {"OL_VTModifyFilterParam", 1, 0, 1, 1, Nothing,
         [](Caller&) {
             Bytes a = Pattern(255, 0x10), b = Pattern(255, 0x80);
             return OL_VTModifyFilterParam(TestSession(), 0x1234, 255, a.data(), b.data(), nullptr,
                                           nullptr);
         }},
        {"OL_PushWriteAlloc", 1, 0, 1, 0, Nothing,
         [](Caller&) {
             _sOL_SPL_WRITE_REGISTER_HDREQ* list = OL_PushWriteAlloc(255);
             long made = list != nullptr ? 1 : 0;
             OL_PushWriteFree(&list);
             return made;
         }},
        {"OL_PushReadI2cAlloc", 2, 0, 1, 0, Nothing,
         [](Caller&) {
             _sOL_SPL_FWIF_I2CREAD_HDREQ* list = OL_PushReadI2cAlloc(255);
             long made = list != nullptr ? 1 : 0;
             OL_PushReadI2cFree(&list);
             return made;
         }},
        {"OL_PushWriteI2cAlloc", 2, 0, 1, 0, Nothing,
         [](Caller&) {
             _sOL_SPL_FWIF_I2CWRITE_HDREQ* list = OL_PushWriteI2cAlloc(255);
             long made = list != nullptr ? 1 : 0;
             OL_PushWriteI2cFree(&list);
             return made;
         }},
        {"OL_WriteI2c", 1, OL_STATUS_TRANSFER_FAILED, OL_STATUS_SUCCESS, 1,
         [](Caller& c) {
             c.writeList = OL_PushWriteI2cAlloc(3);
             Bytes bytes = Pattern(255, 1);
             for (unsigned char length : {2, 0, 255})
                 OL_PushWriteI2cAccess(c.writeList,
                                       OL_FWIF_I2CWRITE{0xA0, 0, 0x10, length, bytes.data()}, 3);
         },
         [](Caller& c) { return OL_WriteI2c(TestSession(), c.writeList); }},
        {"OL_ReadI2c", 1, OL_STATUS_TRANSFER_FAILED, OL_STATUS_SUCCESS, 1,
         [](Caller& c) {
             c.readList = OL_PushReadI2cAlloc(2);
             OL_PushReadI2cAccess(c.readList, OL_I2CREAD{0xA1, 0, 0x10, 200}, 2);
             OL_PushReadI2cAccess(c.readList, OL_I2CREAD{0xA1, 0, 0x20, 100}, 2);
         },
         [](Caller& c) {
             return OL_ReadI2c(TestSession(), c.readList,
                               _sOL_SPL_I2CREAD_FWIF_HDRES{0, c.data.data()});
         }},
        // The reader exchange: the block is the call's own stack memory.
        {"OL_VTSmartCardPowerON", 0, 0, 1, 2,
         [](Caller&) { ScriptReader("10 00 00 04 DC 40 28 0A"); },
         [](Caller& c) {
             return OL_VTSmartCardPowerON(TestSession(), 0, 0, c.data.data(), 33, c.count());
         }},
        {"OL_VTSendSmartCardCommand", 0, 0, 1, 2,
         [](Caller&) { ScriptReader("30 00 00 02 90 00"); },
         [](Caller& c) {
             Bytes command = Pattern(260, 0);
             return OL_VTSendSmartCardCommand(TestSession(), 0, command.data(), 260, c.data.data(),
                                              259, c.count());
         }},
        {"OL_SmartCardPPS", 0, 0, 1, 2, [](Caller&) { ScriptReader("20 00 00 00"); },
         [](Caller&) {
             unsigned char pps[] = {0x00, 0x11, 0x00};
             return OL_SmartCardPPS(TestSession(), 0, pps, sizeof pps);
         }},
        {"OL_VTGetSmartCardReaderParameters", 0, 0, 1, 10, Nothing,
         [](Caller& c) {
             return OL_VTGetSmartCardReaderParameters(TestSession(), 0,
                                                      c.as<sOL_SmartCardReaderParameters>());
         }},
        // The interface detail record of discovery.
        {"OL_VTOpenInterfaceSession", 1, 0, 1, 0, OneCard,
         [](Caller& c) {
             long opened = OL_VTOpenInterfaceSession(0, &c.session);
             if (opened == 1) OL_VTCloseInterfaceSession(c.session);
             return opened;
         },
         SessionEffects, "no session, 0 opened"},
        {"OL_VTActivateNdisDriver", 1, 0, 1, 0, OneCard,
         [](Caller&) { return OL_VTActivateNdisDriver(0, 1); }, NdisEffects, "LoadNdis absent"},
    };
    return paths;
}

// The device answers every command with success and a full output block, as a working driver.
void AnswerEverything() {
    Reply reply;
    reply.result = 0;
    reply.bytes = Bytes(300, 0x5A);
    reply.count = 8;
    SetDefaultReply(reply);
}

class AllocationFailureTest : public LibraryTest {};

TEST_F(AllocationFailureTest, EveryAllocatingPathFailsCleanlyAtEachAllocation) {
    for (const AllocatingPath& path : Paths()) {
        int failingRuns = 0;
        bool wentThrough = false;
        // One run more than the path's allocations is needed; a few more tell a path that
        // allocates more than the table says from one that never goes through.
        for (int failAt = 1; failAt <= path.allocations + 4 && !wentThrough; ++failAt) {
            SCOPED_TRACE(std::string(path.name) + ", allocation " + std::to_string(failAt) +
                         " failing");
            OLDM_TestReset();
            AnswerEverything();
            Caller caller;
            path.prepare(caller);
            const std::vector<Bytes> before = caller.memory();
            long result;
            int outstanding;
            {
                AllocationFailure failing(failAt);
                result = path.call(caller);
                outstanding = failing.outstanding();
            }
            EXPECT_EQ(outstanding, 0) << "blocks left allocated";
            EXPECT_EQ(OLVP_TestOpenSetCount(), 0u) << "device information set left open";
            EXPECT_EQ(OLVP_TestOpenKeyCount(), 0u) << "registry key left open";
            EXPECT_TRUE(caller.guardsIntact());
            const std::string effects = path.effects(caller);
            OLVP_TestResetTable();
            if (failAt > path.allocations) {
                wentThrough = true;
                EXPECT_EQ(result, path.success);
                EXPECT_EQ(Commands().size(), path.commands);
                continue;
            }
            ++failingRuns;
            EXPECT_EQ(result, path.failure);
            EXPECT_TRUE(Commands().empty()) << "sent with a block missing";
            EXPECT_EQ(caller.memory(), before) << "caller's memory written";
            EXPECT_EQ(effects, path.failureEffects);
        }
        EXPECT_TRUE(wentThrough) << path.name << " never went through";
        EXPECT_EQ(failingRuns, path.allocations) << path.name;
    }
}

// The table's allocation counts are what the paths make: counted with nothing failing.
TEST_F(AllocationFailureTest, TableCountsEveryAllocation) {
    for (const AllocatingPath& path : Paths()) {
        SCOPED_TRACE(path.name);
        OLDM_TestReset();
        AnswerEverything();
        Caller caller;
        path.prepare(caller);
        AllocationFailure counting(0);
        path.call(caller);
        EXPECT_EQ(counting.allocations(), path.allocations);
        EXPECT_EQ(counting.outstanding(), 0);
        OLVP_TestResetTable();
    }
}

} // namespace
} // namespace olvtest
