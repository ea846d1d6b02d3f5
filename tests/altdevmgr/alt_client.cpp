// Opens interface 0 through libOLVantraApi, reads 16 bytes of non-volatile memory and closes:
// whichever device manager the loader found carries the commands.
#include <cstdio>

#include "OLVantraApi.h"

int main() {
    void* session = nullptr;
    if (OL_VTOpenInterfaceSession(0, &session) != 1) {
        std::printf("open failed\n");
        return 1;
    }
    unsigned char data[16] = {};
    unsigned char bytesRead = 0;
    unsigned char result = OL_VTReadNvram(session, 0x00, 0x10, 16, data, &bytesRead);
    std::printf("read %u %u %02X\n", result, bytesRead, data[15]);
    if (OL_VTCloseInterfaceSession(session) != 1) return 1;
    return result == 1 && bytesRead == 16 && data[15] == 0x5A ? 0 : 1;
}
