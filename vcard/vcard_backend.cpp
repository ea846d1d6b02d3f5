// Placeholder for the virtual card: claims "#olvcard#" paths and refuses to open them.
#include <cctype>
#include <string>

#include "devmgr/backend.h"

namespace oldm {
namespace {

bool ClaimsCardPath(const char* path) {
    std::string lower(path);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("#olvcard#") != std::string::npos;
}

int OpenCard(const char*, void**) {
    TraceNote("the virtual card is not built into this device manager");
    return 1;
}

int SendCard(void*, OLDM_ULONG, const unsigned char*, OLDM_ULONG, unsigned char*, OLDM_ULONG,
             OLDM_ULONG*, void*) {
    return 1;
}

int CloseCard(void*) { return 0; }

} // namespace

const Backend kVirtualCardBackend = {"virtual card", ClaimsCardPath, OpenCard, SendCard,
                                     CloseCard};

} // namespace oldm
