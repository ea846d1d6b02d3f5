#include "device/heap.h"

#include <cstdlib>

namespace olv {

namespace {
AllocatorHooks activeHooks = {nullptr, nullptr, nullptr};
}

void* Allocate(size_t size) {
    if (activeHooks.allocate != nullptr) return activeHooks.allocate(size, activeHooks.context);
    // malloc(0) may return null; every caller asks for at least one byte.
    return std::malloc(size);
}

void Release(void* block) {
    if (block == nullptr) return;
    if (activeHooks.release != nullptr) {
        activeHooks.release(block, activeHooks.context);
        return;
    }
    std::free(block);
}

void SetAllocatorHooks(const AllocatorHooks* hooks) {
    activeHooks = hooks != nullptr ? *hooks : AllocatorHooks{nullptr, nullptr, nullptr};
}

} // namespace olv
