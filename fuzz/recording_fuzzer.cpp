// The replay backend's reader of recordings (docs/record-replay.md), fed arbitrary text: every
// line bounded and checked before use, and every recorded command it accepts answered back to
// itself as recorded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "devmgr/backend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!oldm::CheckRecording(std::string(reinterpret_cast<const char*>(data), size))) std::abort();
    return 0;
}
