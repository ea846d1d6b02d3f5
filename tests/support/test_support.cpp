#include "support/test_support.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "device/heap.h"
#include "smartcard/state.h"

namespace olvtest {

Bytes Hex(const std::string& text) {
    Bytes bytes;
    std::string digits;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw std::invalid_argument("not a hex digit in \"" + text + "\"");
        digits += c;
    }
    if (digits.size() % 2 != 0) throw std::invalid_argument("odd hex length in \"" + text + "\"");
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string ToHex(const unsigned char* bytes, size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        char cell[4];
        std::snprintf(cell, sizeof cell, "%02X", bytes[i]);
        if (i != 0) text += ' ';
        text += cell;
    }
    return text;
}

std::vector<Command> Commands() {
    std::vector<Command> commands;
    OLDM_ULONG n = OLDM_TestCommandCount();
    for (OLDM_ULONG i = 0; i < n; ++i) {
        OLDM_TestCommand raw{};
        if (OLDM_TestGetCommand(i, &raw, nullptr, 0, nullptr, 0) == 0) break;
        Command c;
        c.handle = raw.handle;
        c.code = raw.controlCode;
        c.inNull = raw.inNull != 0;
        c.outNull = raw.outNull != 0;
        c.outLength = raw.outLength;
        c.hasCount = raw.hasCount != 0;
        c.overlapped = raw.overlapped;
        c.in.resize(c.inNull ? 0 : raw.inLength);
        c.outAtSend.resize(c.outNull ? 0 : raw.outLength);
        OLDM_TestGetCommand(i, &raw, c.in.data(), static_cast<OLDM_ULONG>(c.in.size()),
                            c.outAtSend.data(), static_cast<OLDM_ULONG>(c.outAtSend.size()));
        commands.push_back(std::move(c));
    }
    return commands;
}

Command OnlyCommand() {
    std::vector<Command> commands = Commands();
    EXPECT_EQ(commands.size(), 1u) << "expected exactly one command";
    return commands.empty() ? Command{} : commands.front();
}

namespace {
OLDM_TestAnswer ToApi(const Reply& reply) {
    return OLDM_TestAnswer{reply.result, reply.bytes.data(),
                           static_cast<OLDM_ULONG>(reply.bytes.size()), reply.writeCount ? 1 : 0,
                           reply.count};
}
} // namespace

void QueueReply(const Reply& reply) {
    OLDM_TestAnswer answer = ToApi(reply);
    OLDM_TestQueueAnswer(&answer);
}

void SetDefaultReply(const Reply& reply) {
    OLDM_TestAnswer answer = ToApi(reply);
    OLDM_TestSetDefaultAnswer(&answer);
}

Guarded::Guarded(size_t size, unsigned char fill)
    : size_(size), storage_(size + 2 * kGuard, kGuardByte) {
    std::memset(storage_.data() + kGuard, fill, size);
}

Bytes Guarded::contents() const {
    return Bytes(storage_.begin() + kGuard, storage_.begin() + kGuard + size_);
}

bool Guarded::guardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i)
        if (storage_[i] != kGuardByte || storage_[kGuard + size_ + i] != kGuardByte) return false;
    return true;
}

void LibraryTest::SetUp() {
    olv::SetAllocatorHooks(nullptr);
    olv::ResetSmartCardState();
    OLDM_TestReset();
}

void LibraryTest::TearDown() {
    OLDM_TestDisarm();
    olv::SetAllocatorHooks(nullptr);
}

AllocationFailure::AllocationFailure(int failFrom) : failFrom_(failFrom) {
    olv::AllocatorHooks hooks{&AllocationFailure::Allocate, &AllocationFailure::Release, this};
    olv::SetAllocatorHooks(&hooks);
}

AllocationFailure::~AllocationFailure() {
    olv::SetAllocatorHooks(nullptr);
}

void* AllocationFailure::Allocate(size_t size, void* context) {
    auto* self = static_cast<AllocationFailure*>(context);
    ++self->count_;
    if (self->failFrom_ > 0 && self->count_ >= self->failFrom_) return nullptr;
    void* block = std::malloc(size);
    if (block != nullptr) ++self->outstanding_;
    return block;
}

void AllocationFailure::Release(void* block, void* context) {
    auto* self = static_cast<AllocationFailure*>(context);
    --self->outstanding_;
    std::free(block);
}

PoisonedHeap::PoisonedHeap() {
    olv::AllocatorHooks hooks{&PoisonedHeap::Allocate, &PoisonedHeap::Release, nullptr};
    olv::SetAllocatorHooks(&hooks);
}

PoisonedHeap::~PoisonedHeap() {
    olv::SetAllocatorHooks(nullptr);
}

void* PoisonedHeap::Allocate(size_t size, void*) {
    void* block = std::malloc(size);
    if (block != nullptr) std::memset(block, kFill, size);
    return block;
}

void PoisonedHeap::Release(void* block, void*) {
    std::free(block);
}

} // namespace olvtest
