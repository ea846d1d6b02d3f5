// The caller's side of the robustness tests: caller memory with guard bytes on both sides, and
// access lists made before a run (released after it, with the allocator restored).
#ifndef OLVANTRA_TESTS_ROBUSTNESS_CALLER_H
#define OLVANTRA_TESTS_ROBUSTNESS_CALLER_H

#include <vector>

#include "support/test_support.h"

namespace olvtest {

struct Caller {
    Guarded data{300};  // buffers: reply, answer-to-reset, card answer, read destination
    Guarded record{64}; // records: DiSEqC slave, reader parameters
    Guarded byte1{1};   // one-byte results
    Guarded byte2{1};
    Guarded word{4};         // 32-bit results: byte counts, filter handles
    void* session = nullptr; // a session the call opens
    _sOL_SPL_FWIF_I2CREAD_HDREQ* readList = nullptr;
    _sOL_SPL_FWIF_I2CWRITE_HDREQ* writeList = nullptr;

    Caller() = default;
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;
    ~Caller() {
        OL_PushReadI2cFree(&readList);
        OL_PushWriteI2cFree(&writeList);
    }

    OL_ULONG* count() { return reinterpret_cast<OL_ULONG*>(word.data()); }
    template <typename Record> Record* as() { return reinterpret_cast<Record*>(record.data()); }

    // Everything the call may write.
    std::vector<Bytes> memory() const {
        return {data.contents(), record.contents(), byte1.contents(), byte2.contents(),
                word.contents()};
    }
    bool guardsIntact() const {
        return data.guardsIntact() && record.guardsIntact() && byte1.guardsIntact() &&
               byte2.guardsIntact() && word.guardsIntact();
    }
};

// length bytes counting up from first.
inline Bytes Pattern(size_t length, unsigned char first) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<unsigned char>(first + i);
    return bytes;
}

} // namespace olvtest

#endif
