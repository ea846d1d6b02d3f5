// The reader exchange and the reader's fixed-result queries.
#include <cstring>

#include "smartcard/internal.h"

namespace olv {

int ExchangeBlock::Send(void* handle, unsigned char* answer, OL_ULONG answerCapacity,
                        OL_ULONG* byteCount) {
    if (message_.overflowed()) return 0;
    const OL_ULONG messageLength = static_cast<OL_ULONG>(message_.size());
    LeWriter(bytes_, kHeader).u8(0).u32(messageLength).u32(answerCapacity);
    // The message is in the block now, so the answer buffer can be cleared even where it held
    // the message.
    if (answer != nullptr) std::memset(answer, 0, answerCapacity);
    return SendCommand(handle, code::kReaderExchange, bytes_, kHeader + messageLength, answer,
                       answerCapacity, byteCount, nullptr);
}

int ReaderExchange(void* handle, const unsigned char* message, OL_ULONG messageLength,
                   unsigned char* answer, OL_ULONG answerCapacity, OL_ULONG* byteCount) {
    ExchangeBlock block;
    block.message().bytes(message, messageLength);
    return block.Send(handle, answer, answerCapacity, byteCount);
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
