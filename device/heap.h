// Heap memory of the library: blocks made for one command, and the access lists. Every
// allocation goes through Allocate and Release, so that a test can make allocations fail
// and count them.
#ifndef OLVANTRA_DEVICE_HEAP_H
#define OLVANTRA_DEVICE_HEAP_H

#include <cstddef>

namespace olv {

void* Allocate(size_t size);
void Release(void* block);

// A heap block owned by one call: freed on every path when the call returns. ok() is false when
// the allocation failed; the block is then empty.
class HeapBlock {
  public:
    explicit HeapBlock(size_t size) : data_(static_cast<unsigned char*>(Allocate(size))) {
        size_ = data_ != nullptr ? size : 0;
    }
    ~HeapBlock() { Release(data_); }
    HeapBlock(const HeapBlock&) = delete;
    HeapBlock& operator=(const HeapBlock&) = delete;

    bool ok() const { return data_ != nullptr; }
    unsigned char* data() { return data_; }
    const unsigned char* data() const { return data_; }
    size_t size() const { return size_; }

  private:
    unsigned char* data_;
    size_t size_;
};

// Test-only hook (not exported): replaces the allocator, e.g. to fail the n-th allocation or to
// count allocations. Null restores the C library's malloc and free.
struct AllocatorHooks {
    void* (*allocate)(size_t size, void* context);
    void (*release)(void* block, void* context);
    void* context;
};
void SetAllocatorHooks(const AllocatorHooks* hooks);

} // namespace olv

#endif
