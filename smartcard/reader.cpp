// The reader exchange and the reader's fixed-result queries.
#include <cstring>

#include "smartcard/internal.h"

namespace olv {

// Exchange block, the input of the reader-exchange command (little-endian, byte-packed):
//   0  0 (whatever reader number the operation was given)
//   1  message length, 4 bytes
//   5  answer capacity, 4 bytes (also the command's output capacity)
//   9  the reader message
// At most 9 + 263 bytes, so the block lives on the stack: no allocation can fail.
int ReaderExchange(void* handle, const unsigned char* message, OL_ULONG messageLength,
                   unsigned char* answer, OL_ULONG answerCapacity, OL_ULONG* byteCount) {
    LocalBlock<9 + kLongestMessage> block;
    block.put().u8(0).u32(messageLength).u32(answerCapacity).bytes(message, messageLength);
    if (block.put().overflowed()) return 0;
    // The message is in the block now, so the answer buffer can be cleared: a reader that
    // states more bytes than it wrote hands back zeros, never the caller's stale bytes.
    if (answer != nullptr) std::memset(answer, 0, answerCapacity);
    Block in = In(block);
    return SendCommand(handle, code::kReaderExchange, in.data, in.length, answer, answerCapacity,
                       byteCount, nullptr);
}

} // namespace olv

unsigned char OL_VTGetSmartCardReaderNumber(void*, unsigned char* count) {
    if (!olv::AllPresent(count)) return 0;
    *count = 1;
    return 1;
}

unsigned char OL_VTGetSmartCardClocks(void*, unsigned char, OL_ULONG*, OL_ULONG, OL_ULONG*) {
    return 0;
}

unsigned char OL_VTGetSmartCardParameters(void*, unsigned char, sOL_SmartCardParameters*) {
    return 0;
}
