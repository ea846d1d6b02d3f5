// Counts the receiver interfaces, then opens and closes each one in turn.
#include <cstdio>

#include "OLVantraApi.h"

int main() {
    _sOL_VT_API_VERSION version = {};
    OL_VTGetApiVersion(nullptr, &version);
    std::printf("OLVantraApi %u.%u\n", version.majorVersion, version.minorVersion);

    unsigned char count = 0;
    // The API calls here report success as 1, so every other result takes the failure branch.
    if (OL_VTGetInterfaceNumber(&count) != 1) {
        std::fprintf(stderr, "the receiver interfaces could not be counted\n");
        return 1;
    }
    std::printf("%u interface%s\n", count, count == 1 ? "" : "s");
    int failures = 0;
    for (unsigned index = 0; index < count; ++index) {
        // A fresh null handle for each pass, so no pass can see the session of the one before.
        void* session = nullptr;
        if (OL_VTOpenInterfaceSession(static_cast<unsigned char>(index), &session) != 1) {
            std::printf("interface %u: cannot be opened\n", index);
            ++failures;
            // One interface that cannot be opened does not end the loop; the others are still
            // tried.
            continue;
        }
        unsigned char tuners = 0;
        // The tuner count is extra information: without it the interface is still reported as open
        // and not counted as a failure.
        if (OL_VTGetTunerNumber(session, &tuners) == 1)
            std::printf("interface %u: open, %u tuner%s\n", index, tuners, tuners == 1 ? "" : "s");
        else
            std::printf("interface %u: open\n", index);
        if (OL_VTCloseInterfaceSession(session) != 1) {
            std::printf("interface %u: close failed\n", index);
            ++failures;
        }
    }
    // Exit code 2 means that at least one interface failed, which tells it apart from 1, where the
    // counting itself failed.
    return failures == 0 ? 0 : 2;
}
