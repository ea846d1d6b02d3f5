// The device manager's virtual-card backend where the virtual card is not built: Windows, where
// it lacks libdvbcsa and the asynchronous-request record of platform/. It claims "#olvcard#"
// paths and refuses to open them, so that such a path fails plainly instead of reaching another
// backend.
#include <cctype>
#include <cstring>

#include "devmgr/backend.h"

namespace oldm {
namespace {

bool ClaimsCardPath(const char* path) {
    static const char kMark[] = "#olvcard#";
    size_t n = std::strlen(path), m = sizeof kMark - 1;
    for (size_t i = 0; i + m <= n; ++i) {
        size_t j = 0;
        while (j < m && std::tolower(static_cast<unsigned char>(path[i + j])) == kMark[j])
            ++j;
        if (j == m) return true;
    }
    return false;
}

int OpenCard(const char*, void**) {
    TraceNote("the virtual card is not built into this device manager");
    return 1;
}

int SendCard(void*, OLDM_ULONG, const unsigned char*, OLDM_ULONG, unsigned char*, OLDM_ULONG,
             OLDM_ULONG*, void*) {
    return 1;
}

int CloseCard(void*) {
    return 0;
}

} // namespace

const Backend kVirtualCardBackend = {"virtual card (not built)", ClaimsCardPath, OpenCard, SendCard,
                                     CloseCard};

} // namespace oldm
