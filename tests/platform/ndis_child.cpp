// A second process for the persistence tests: switches "LoadNdis" through the library, or
// prints the value it finds, with the device table named by OLVANTRA_DEVICES.
//   ndis_child set INDEX ENABLE [TIMES]   exit 0 when every call returned 1
//   ndis_child get PATH                   prints the value, or "none"
//   ndis_child crash STEP INDEX ENABLE    dies (SIGKILL) at STEP of the file's replacement
//                                         (tests/platform/replace_crash.h); exit 1 if it lives
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "OLVantraApi.h"
#include "platform/standin_test.h"
#include "replace_crash.h"

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "set") == 0) {
        OL_ULONG index = static_cast<OL_ULONG>(std::strtoul(argv[2], nullptr, 0));
        int enable = std::atoi(argv[3]);
        int times = argc >= 5 ? std::atoi(argv[4]) : 1;
        for (int i = 0; i < times; ++i) {
            // Alternate so that every write changes the file; the last one leaves enable.
            int value = (times - 1 - i) % 2 == 0 ? enable : !enable;
            if (OL_VTActivateNdisDriver(index, value) != 1) return 1;
        }
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "get") == 0) {
        DWORD type = 0, length = 0;
        unsigned char data[4] = {};
        if (OLVP_TestGetValue(argv[2], "LoadNdis", &type, data, sizeof data, &length) == 0)
            std::printf("none\n");
        else
            std::printf("%u\n", static_cast<unsigned>(data[0] | data[1] << 8 | data[2] << 16 |
                                                      data[3] << 24));
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "crash") == 0) {
        const char* file = std::getenv("OLVANTRA_DEVICES");
        if (file == nullptr || !olvcrash::KillAtReplaceStep(argv[2], file)) return 2;
        OL_VTActivateNdisDriver(static_cast<OL_ULONG>(std::strtoul(argv[3], nullptr, 0)),
                                std::atoi(argv[4]));
        return 1;
    }
    std::fprintf(stderr, "usage: ndis_child set INDEX ENABLE [TIMES] | get PATH |"
                         " crash STEP INDEX ENABLE\n");
    return 2;
}
