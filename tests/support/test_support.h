// Shared pieces of the unit tests: hex byte strings, the test backend's recorded commands and
// scripted answers, guard bytes around caller buffers, and the fixture that starts every test
// from the module's load-time state.
#ifndef OLVANTRA_TESTS_SUPPORT_H
#define OLVANTRA_TESTS_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OLDeviceManagerTest.h"
#include "OLVantraApi.h"

namespace olvtest {

using Bytes = std::vector<unsigned char>;

// "01 E0 10 38" -> {0x01, 0xE0, 0x10, 0x38}; spaces optional.
Bytes Hex(const std::string& text);
std::string ToHex(const unsigned char* bytes, size_t length);
inline std::string ToHex(const Bytes& bytes) {
    return ToHex(bytes.data(), bytes.size());
}

// A command as the device manager received it.
struct Command {
    void* handle = nullptr;
    uint32_t code = 0;
    bool inNull = true;
    Bytes in;
    bool outNull = true;
    uint32_t outLength = 0;
    Bytes outAtSend; // the output block's content when the command arrived
    bool hasCount = false;
    void* overlapped = nullptr;
};
std::vector<Command> Commands();
// The single command sent; fails the test when there was not exactly one.
Command OnlyCommand();

// Scripts the answer to the next command.
struct Reply {
    int result = 0;
    Bytes bytes;
    bool writeCount = true;
    uint32_t count = 0;
};
void QueueReply(const Reply& reply);
inline void QueueReply(int result, const std::string& hexBytes = "") {
    Reply r;
    r.result = result;
    r.bytes = Hex(hexBytes);
    r.count = static_cast<uint32_t>(r.bytes.size());
    QueueReply(r);
}
void SetDefaultReply(const Reply& reply);

// A made-up session handle that the armed test backend answers.
inline void* TestSession() {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(0x5E55100));
}
inline void* AllOnes() {
    return reinterpret_cast<void*>(~static_cast<uintptr_t>(0));
}

// A caller buffer with guard bytes on both sides, to catch writes past either end.
class Guarded {
  public:
    explicit Guarded(size_t size, unsigned char fill = 0xCC);
    unsigned char* data() { return storage_.data() + kGuard; }
    size_t size() const { return size_; }
    Bytes contents() const;
    bool guardsIntact() const;

  private:
    static constexpr size_t kGuard = 32;
    static constexpr unsigned char kGuardByte = 0xA5;
    size_t size_;
    Bytes storage_;
};

// Every unit test starts from the load-time state: test backend armed and empty, smart-card
// state reset, allocator restored.
class LibraryTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
};

// Makes the n-th allocation from now (1-based) and every later one fail, or counts them.
class AllocationFailure {
  public:
    explicit AllocationFailure(int failFrom);
    ~AllocationFailure();
    int allocations() const { return count_; }
    int outstanding() const { return outstanding_; }

  private:
    static void* Allocate(size_t size, void* context);
    static void Release(void* block, void* context);
    int failFrom_;
    int count_ = 0;
    int outstanding_ = 0;
};

// Fills every library heap block with a pattern while it lives, so that a byte the library
// leaves unwritten shows, whatever the allocator or sanitizer would have left there.
class PoisonedHeap {
  public:
    static constexpr unsigned char kFill = 0xEE;
    PoisonedHeap();
    ~PoisonedHeap();
    PoisonedHeap(const PoisonedHeap&) = delete;
    PoisonedHeap& operator=(const PoisonedHeap&) = delete;

  private:
    static void* Allocate(size_t size, void* context);
    static void Release(void* block, void* context);
};

} // namespace olvtest

#endif
