// Card commands. Message: 30, command length (2 bytes, big-endian, at most 260), the command.
// Answer in 263 bytes: 30, status, m (2 bytes, big-endian, at most 259), the card's m bytes.
// Neither the command nor the card's answer is converted or interpreted.
#include <cstring>

#include "smartcard/internal.h"

namespace olv {
namespace {
constexpr OL_ULONG kLongestCardCommand = 260;
constexpr size_t kLongestCardAnswer = kCardCommandAnswer - kAnswerHeader;
} // namespace
} // namespace olv

unsigned char OL_VTSendSmartCardCommand(void* session, unsigned char reader, unsigned char* command,
                                        OL_ULONG commandLength, unsigned char* answer,
                                        OL_ULONG answerSize, OL_ULONG* answerLength) {
    using namespace olv;
    if (!TakeReader(session, reader)) return 0;
    if (!AllPresent(command, answer, answerLength)) return 0;
    *answerLength = 0;
    if (bCardAbsent == 1) return 2;
    if (commandLength > kLongestCardCommand) return 0;

    // The message is written straight into the exchange block; the answer arrives in a buffer
    // of its own.
    ExchangeBlock exchange;
    exchange.message()
        .u8(reader::kCardCommand)
        .u16(static_cast<uint16_t>(commandLength))
        .bytes(command, commandLength);
    unsigned char buffer[kCardCommandAnswer];
    OL_ULONG count = 0;
    if (exchange.Send(session, buffer, sizeof buffer, &count) != 1) return 0;
    // Only what the reader delivered counts: an answer length beyond it or beyond the buffer is
    // not a card-command answer.
    BeReader reply = DeliveredAnswer(buffer, count);
    if (!IsAnswerTo(reply, reader::kCardCommand)) return 0;
    if (reply.u8(kAnswerStatus) != 0) return reply.u8(kAnswerStatus);
    const size_t m = reply.u16(kAnswerLength);
    if (m > kLongestCardAnswer || !reply.has(kAnswerHeader, m)) return 0;

    *answerLength = static_cast<OL_ULONG>(m);
    if (answerSize < m) return 0;
    std::memcpy(answer, buffer + kAnswerHeader, m);
    return 1;
}
