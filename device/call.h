// The per-call pattern of the command-sending operations: test the session handle and the
// caller's pointers in the documented order, lay out the input block, send, copy back.
#ifndef OLVANTRA_DEVICE_CALL_H
#define OLVANTRA_DEVICE_CALL_H

#include <cstddef>
#include <cstdint>

#include "OLVantraApi.h"
#include "device/bytes.h"
#include "device/command.h"
#include "device/heap.h"

namespace olv {

// All bits set: no session.
inline void* InvalidSession() {
    return reinterpret_cast<void*>(~static_cast<uintptr_t>(0));
}
inline bool IsInvalidSession(void* session) {
    return session == InvalidSession();
}

// True when every pointer is non-null; tested left to right, as the operations order them.
inline bool AllPresent() {
    return true;
}
template <typename T, typename... Rest> bool AllPresent(const T* first, const Rest*... rest) {
    return first != nullptr && AllPresent(rest...);
}

// A fixed-size input block local to the call, laid out with the little-endian writer. Only the
// bytes the writer wrote are sent (size()), so the storage is not cleared first: clearing the
// 272-byte reader-exchange block cost as much as the command itself.
template <size_t N> class LocalBlock {
  public:
    LocalBlock() : writer_(bytes_, N) {}
    LeWriter& put() { return writer_; }
    void* data() { return bytes_; }
    OL_ULONG size() const { return static_cast<OL_ULONG>(writer_.size()); }

  private:
    unsigned char bytes_[N];
    LeWriter writer_;
};

// An input or output block as the command channel takes it: a pointer and a length.
struct Block {
    void* data;
    OL_ULONG length;
};
inline Block NoBlock() {
    return Block{nullptr, 0};
}
template <size_t N> Block In(LocalBlock<N>& block) {
    return Block{block.data(), block.size()};
}
inline Block In(HeapBlock& block) {
    return Block{block.data(), static_cast<OL_ULONG>(block.size())};
}
template <typename T> Block Out(T* record) {
    return Block{record, sizeof(T)};
}

// Sends one command with no byte count and no asynchronous record; returns the result byte.
inline unsigned char Send(void* session, OL_ULONG controlCode, Block in, Block out = NoBlock()) {
    return static_cast<unsigned char>(SendCommand(session, controlCode, in.data, in.length,
                                                  out.data, out.length, nullptr, nullptr));
}

} // namespace olv

#endif
