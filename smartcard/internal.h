// Shared pieces of the smart-card operations: the reader exchange, the reader message and
// answer formats, and the internal steps of power-on.
//
// Reader message (request to the reader's firmware), big-endian:
//   0  command byte
//   1  data length n, 2 bytes (a read-parameter message holds the value's width here instead)
//   3  n data bytes
// Reader answer, big-endian:
//   0  command byte of the message it answers
//   1  status: 0 carried out, any other value the reader's failure code
//   2  data length m, 2 bytes
//   4  m data bytes
#ifndef OLVANTRA_SMARTCARD_INTERNAL_H
#define OLVANTRA_SMARTCARD_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "OLVantraApi.h"
#include "device/call.h"
#include "smartcard/state.h"

namespace olv {

// Command bytes of reader messages.
namespace reader {
constexpr uint8_t kPowerOn = 0x10;
constexpr uint8_t kProtocolSelection = 0x20;
constexpr uint8_t kCardCommand = 0x30;
constexpr uint8_t kPowerOff = 0x40;
constexpr uint8_t kReadParameter = 0x80;  // plus the parameter number
constexpr uint8_t kWriteParameter = 0x90; // plus the parameter number
} // namespace reader

constexpr size_t kMessageHeader = 3;
constexpr size_t kAnswerHeader = 4;
constexpr size_t kAnswerStatus = 1;
constexpr size_t kAnswerLength = 2;

// Answer capacities per message.
constexpr OL_ULONG kPowerOnAnswer = 37;
constexpr OL_ULONG kProtocolSelectionAnswer = 4;
constexpr OL_ULONG kCardCommandAnswer = 263;
constexpr OL_ULONG kShortAnswer = 8; // power-off, parameter read and write

// The longest reader message: the card command with 260 command bytes.
constexpr size_t kLongestMessage = 263;
// ISO/IEC 7816-3 limits an answer-to-reset to 33 bytes; the power-on answer holds no more.
constexpr size_t kLongestAnswerToReset = 33;

// The input block of the reader-exchange command, with the reader message written straight into
// it (little-endian header, byte-packed):
//   0  0 (whatever reader number the operation was given)
//   1  message length, 4 bytes
//   5  answer capacity, 4 bytes (also the command's output capacity)
//   9  the reader message
// At most 9 + 263 bytes, so the block lives on the stack: no allocation can fail.
class ExchangeBlock {
  public:
    ExchangeBlock() : message_(bytes_ + kHeader, kLongestMessage) {}
    ExchangeBlock(const ExchangeBlock&) = delete;
    ExchangeBlock& operator=(const ExchangeBlock&) = delete;

    // The reader message, written in place.
    BeWriter& message() { return message_; }

    // Carries the message to the reader and its answer into answer (answerCapacity bytes);
    // byteCount receives the exchange's byte count whatever the result. The answer buffer is
    // cleared first, so a reader that states more bytes than it wrote hands back zeros, never
    // stale bytes. Returns 1 when the command was carried out, else 0 (also for a message that
    // overflowed the block, which is not sent).
    int Send(void* handle, unsigned char* answer, OL_ULONG answerCapacity, OL_ULONG* byteCount);

  private:
    static constexpr size_t kHeader = 9;
    unsigned char bytes_[kHeader + kLongestMessage];
    BeWriter message_;
};

// One exchange of a ready reader message. The message is copied into the exchange block before
// anything is received, so message and answer may share a buffer.
int ReaderExchange(void* handle, const unsigned char* message, OL_ULONG messageLength,
                   unsigned char* answer, OL_ULONG answerCapacity, OL_ULONG* byteCount);

// The bytes of an answer that the reader delivered: no more than the exchange reported, so
// nothing stale is read. SendCommand never reports more than the answer buffer holds.
inline BeReader DeliveredAnswer(const unsigned char* answer, OL_ULONG byteCount) {
    return BeReader(answer, byteCount);
}

// True when the delivered answer holds a whole header and answers the given command.
inline bool IsAnswerTo(const BeReader& answer, uint8_t command) {
    return answer.has(0, kAnswerHeader) && answer.u8(0) == command;
}

// Every operation that talks to the reader requests the driver's access lock first.
inline bool TakeReader(void* handle, unsigned char reader) {
    return OL_LockSmartCardAccess(handle, reader) == 1;
}

// Interprets an answer-to-reset (after the convention conversion) into sAtrProperties;
// returns 1 when it is accepted, 0 when rejected. Reads no byte at or beyond length.
int ParseAnswerToReset(const unsigned char* bytes, OL_ULONG length);

// Converts count received answer-to-reset bytes in place: way 0 reverses each byte's bit order
// (direct convention), way 1 complements each byte (inverse convention), any other way leaves
// the bytes alone.
void ConvertCardBytes(unsigned char* bytes, uint16_t count, int way);

} // namespace olv

#endif
