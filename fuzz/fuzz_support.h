// Shared pieces of the fuzz targets: reading the fuzzer's input as a stream of fields, caller
// buffers of exactly the size the caller states (so AddressSanitizer sees any access past
// them), the scripted device behind the library, and the checks that end a run on a fault.
#ifndef OLVANTRA_FUZZ_SUPPORT_H
#define OLVANTRA_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "OLDeviceManagerTest.h"
#include "OLVantraApi.h"
#include "smartcard/state.h"

namespace olvfuzz {

// The fuzzer's input read front to back; past its end every field reads as zero.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return position_ >= size_; }
    size_t remaining() const { return size_ - position_; }
    uint8_t u8() { return empty() ? 0 : data_[position_++]; }
    uint16_t u16() { // big-endian, as the lengths of the chunks
        uint16_t high = u8();
        return static_cast<uint16_t>(high << 8 | u8());
    }
    uint32_t u32() {
        uint32_t high = u16();
        return high << 16 | u16();
    }
    // Up to count bytes (fewer at the end of the input); returns how many.
    size_t bytes(size_t count, const uint8_t** start) {
        size_t n = count < remaining() ? count : remaining();
        *start = data_ + position_;
        position_ += n;
        return n;
    }
    // Copies up to count bytes to destination; returns how many.
    size_t copy(void* destination, size_t count) {
        const uint8_t* start = nullptr;
        size_t n = bytes(count, &start);
        if (n != 0) std::memcpy(destination, start, n);
        return n;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// A caller buffer of exactly size bytes (a valid pointer even for 0), filled with fill.
class Buffer {
  public:
    explicit Buffer(size_t size, uint8_t fill = 0xEE) : bytes_(new uint8_t[size]), size_(size) {
        std::memset(bytes_.get(), fill, size_);
    }
    uint8_t* data() { return bytes_.get(); }
    size_t size() const { return size_; }
    bool same(const uint8_t* other) const { return std::memcmp(bytes_.get(), other, size_) == 0; }

  private:
    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_;
};

// Ends the run as a crash: a fault the sanitizers cannot see by themselves.
#define OLV_FUZZ_CHECK(condition)                                                                  \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);     \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// A made-up session handle; the armed test backend answers its commands through the handler.
inline void* FuzzSession() {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(0xF022));
}

// The module's load-time smart-card state, and the device answering through handler.
inline void ScriptDevice(OLDM_TestHandler handler, void* context) {
    olv::ResetSmartCardState();
    OLDM_TestReset();
    OLDM_TestSetRecording(0);
    OLDM_TestSetHandler(handler, context);
}

// Writes what fits of an answer into the output block; the count is the answer's whole length
// unless the script states another.
inline void Deliver(unsigned char* out, OLDM_ULONG capacity, const uint8_t* bytes, size_t length) {
    const size_t n = length < capacity ? length : capacity;
    if (out != nullptr && n != 0) std::memcpy(out, bytes, n);
}

inline uint32_t Le32(const unsigned char* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Control codes the smart-card fuzzers answer.
constexpr OLDM_ULONG kAccessLock = 0x222328;
constexpr OLDM_ULONG kReaderExchange = 0x222338;
constexpr OLDM_ULONG kCardPosition = 0x222344;

// The reader message inside an exchange block (0 | message length, 4 bytes LE | answer
// capacity, 4 bytes LE | the message), after checking that the header states the block as sent:
// the message length the block carries, at most 263 bytes, and the command's output capacity.
inline const unsigned char* ExchangeMessage(const OLDM_TestCommand* command,
                                            const unsigned char* in, uint32_t* length) {
    OLV_FUZZ_CHECK(in != nullptr && command->inLength >= 9);
    OLV_FUZZ_CHECK(in[0] == 0);
    *length = Le32(in + 1);
    OLV_FUZZ_CHECK(*length == command->inLength - 9 && *length <= 263);
    OLV_FUZZ_CHECK(Le32(in + 5) == command->outLength);
    return in + 9;
}

// Invariants of an interpreted answer-to-reset, whatever its characters.
inline void CheckProperties(const sOL_SmartCardProperties& p) {
    OLV_FUZZ_CHECK(p.protocol == 1 || p.protocol == 2 || p.protocol == 0x40 || p.protocol == 0x80);
    OLV_FUZZ_CHECK(p.specificProtocol == 0 || p.specificProtocol == 1 || p.specificProtocol == 2 ||
                   p.specificProtocol == 4 || p.specificProtocol == 8);
    OLV_FUZZ_CHECK(p.fi <= 15 && p.di <= 15 && p.cwi <= 15 && p.bwi <= 15);
    OLV_FUZZ_CHECK(p.edc <= 1 && p.convention <= 1);
}

} // namespace olvfuzz

#endif
