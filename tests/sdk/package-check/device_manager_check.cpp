// Linked against OLVantra::OLDeviceManager alone: the device manager's three functions open the
// virtual card by its path, carry a command and close it.
#include <cstdio>

#include "OLDeviceManager.h"

int main() {
    void* handle = reinterpret_cast<void*>(~static_cast<unsigned long>(0));
    if (OL_OpenDevice("\\\\?\\root#olvcard#0000#{51275229-0ed0-41f8-9b56-0d9395788723}", &handle) !=
        0)
        return 1;
    unsigned char answer[2] = {0xEE, 0xEE};
    OLDM_ULONG count = 0;
    // The firmware protocol's version (no input, 2 bytes out).
    int result = OL_SendCommandToDevice(handle, 0x22204A, nullptr, 0, answer, 2, &count, nullptr);
    std::printf("protocol version %02X %02X, %u bytes, result %d\n", answer[0], answer[1],
                static_cast<unsigned>(count), result);
    return OL_CloseDevice(handle) == 0 && result == 0 && count == 2 ? 0 : 2;
}
