// The device manager's handles: never the handle of a closed session again, opens and closes
// not held up by running commands, and a forked child that opens sessions of its own while
// another thread of its parent is inside a command.
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "OLDeviceManager.h"
#include "OLDeviceManagerTest.h"

namespace {

const char kNull[] = "\\\\?\\root#olvnull#0000#{x}";
const char kTest[] = "\\\\?\\root#olvtest#0000#{x}";
const char kCard[] = "\\\\?\\root#olvcard#0000#{51275229-0ed0-41f8-9b56-0d9395788723}";
constexpr OLDM_ULONG kGetTunerNumber = 0x222244, kReadRegister = 0x222042;

int Send(void* handle) {
    OLDM_ULONG count = 0;
    return OL_SendCommandToDevice(handle, kGetTunerNumber, nullptr, 0, nullptr, 0, &count,
                                  nullptr);
}

// A command of the test backend that returns only once released.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false, released = false;

    static int Wait(void* context, const OLDM_TestCommand*, const unsigned char*, unsigned char*,
                    OLDM_ULONG*, void*) {
        auto* gate = static_cast<Gate*>(context);
        std::unique_lock<std::mutex> guard(gate->lock);
        gate->entered = true;
        gate->changed.notify_all();
        gate->changed.wait(guard, [gate] { return gate->released; });
        return 0;
    }
    void AwaitEntered() {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [this] { return entered; });
    }
    void Release() {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
};

// A thread inside a command on a test-backend session until the gate is released.
class BlockedCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        OLDM_TestReset();
        OLDM_TestSetRecording(0);
        ASSERT_EQ(OL_OpenDevice(kTest, &blocked_), 0);
        OLDM_TestSetHandler(Gate::Wait, &gate_);
        inside_ = std::thread([this] { result_ = Send(blocked_); });
        gate_.AwaitEntered();
    }
    void TearDown() override {
        gate_.Release();
        inside_.join();
        EXPECT_EQ(result_, 0);
        EXPECT_EQ(OL_CloseDevice(blocked_), 0);
        OLDM_TestDisarm();
    }
    Gate gate_;
    void* blocked_ = nullptr;
    std::thread inside_;
    int result_ = -1;
};

TEST(Handles, AClosedSessionsHandleNeverNamesALaterSession) {
    OLDM_TestDisarm();
    std::set<void*> seen;
    void* stale = nullptr;
    for (int i = 0; i < 200; ++i) {
        void* handle = nullptr;
        ASSERT_EQ(OL_OpenDevice(kNull, &handle), 0);
        EXPECT_TRUE(seen.insert(handle).second) << "handle " << handle << " given twice";
        if (stale != nullptr) {
            EXPECT_NE(Send(stale), 0) << "a stale handle reached session " << i;
            EXPECT_NE(OL_CloseDevice(stale), 0);
        }
        EXPECT_EQ(Send(handle), 0);
        ASSERT_EQ(OL_CloseDevice(handle), 0);
        stale = handle;
    }
    // Made-up neighbours of a real handle name nothing either.
    void* handle = nullptr;
    ASSERT_EQ(OL_OpenDevice(kNull, &handle), 0);
    for (uintptr_t delta : {uintptr_t{1}, uintptr_t{1} << 16, uintptr_t{1} << 40})
        EXPECT_NE(Send(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(handle) ^ delta)), 0);
    EXPECT_EQ(OL_CloseDevice(handle), 0);
}

TEST_F(BlockedCommand, OpensCommandsAndClosesOfOtherSessionsGoOn) {
    for (int i = 0; i < 100; ++i) {
        void* handle = nullptr;
        ASSERT_EQ(OL_OpenDevice(kNull, &handle), 0);
        EXPECT_EQ(Send(handle), 0);
        EXPECT_EQ(OL_CloseDevice(handle), 0);
    }
}

TEST_F(BlockedCommand, AForkedChildOpensAndUsesSessionsOfItsOwn) {
    pid_t child = fork();
    if (child == 0) {
        // The parent's sessions are not the child's; its own work, the card in-process too.
        OLDM_TestDisarm(); // else the test backend would answer the refused handle
        int failures = Send(blocked_) != 0 ? 0 : 1;
        setenv("OLVANTRA_VCARD_SERVICE", "off", 1);
        void* null = nullptr;
        void* card = nullptr;
        unsigned char in[3] = {1, 0x00, 0x00}, out[2] = {0, 0};
        OLDM_ULONG count = 0;
        failures += OL_OpenDevice(kNull, &null) != 0 || Send(null) != 0 || OL_CloseDevice(null);
        failures += OL_OpenDevice(kCard, &card) != 0;
        failures += OL_SendCommandToDevice(card, kReadRegister, in, 3, out, 2, &count, nullptr) !=
                        0 ||
                    out[1] != 0x4F;
        failures += OL_CloseDevice(card) != 0;
        // Ends by exec: a memory checker would count the blocks of the parent's other threads,
        // which do not exist here, as lost at this process's exit.
        std::string code = std::to_string(failures);
        execl("/bin/sh", "sh", "-c", "exit \"$0\"", code.c_str(), nullptr);
        _exit(failures);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
