// The card's non-volatile memory: one command, 0x222218, for reads and writes.
#include "device/call.h"
#include "device/device.h"

namespace olv {

// Input block, 5 + writeLength bytes:
//   0 operation (0 read, 1 write) | 1 location1 | 2 location2 | 3 writeLength | 4 readLength |
//   5.. the writeLength bytes to write
// Output block: the caller's readBuffer with capacity readLength (none for a write).
unsigned char NvramTransfer(void* session, unsigned char operation, unsigned char location1,
                            unsigned char location2, unsigned char writeLength,
                            const unsigned char* writeData, unsigned char readLength,
                            unsigned char* readBuffer, unsigned char* readCount) {
    if (IsInvalidSession(session)) return 0;
    if (writeData == nullptr && writeLength != 0) return 0;
    HeapBlock block(5u + writeLength);
    if (!block.ok()) return 0;
    LeWriter(block.data(), block.size())
        .u8(operation)
        .u8(location1)
        .u8(location2)
        .u8(writeLength)
        .u8(readLength)
        .bytes(writeData, writeLength);
    OL_ULONG count = 0;
    int sent =
        SendCommand(session, code::kNvramTransfer, block.data(),
                    static_cast<OL_ULONG>(block.size()), readBuffer, readLength, &count, nullptr);
    // SendCommand limits the count to the output capacity, readLength, so it fits one byte.
    if (readCount != nullptr) *readCount = static_cast<unsigned char>(count);
    return sent == 1 ? 1 : 0;
}

} // namespace olv

using namespace olv;

OLVANTRA_API unsigned char OL_VTReadNvram(void* session, unsigned char location1,
                                          unsigned char location2, unsigned char length,
                                          unsigned char* data, unsigned char* bytesRead) {
    return NvramTransfer(session, 0, location1, location2, 0, nullptr, length, data, bytesRead);
}

OLVANTRA_API unsigned char OL_VTWriteNvram(void* session, unsigned char location1,
                                           unsigned char location2, unsigned char length,
                                           unsigned char* data) {
    return NvramTransfer(session, 1, location1, location2, length, data, 0, nullptr, nullptr);
}
