// Helpers of the smart-card tests: the reader messages inside recorded exchange commands.
#ifndef OLVANTRA_TESTS_SMARTCARD_TEST_H
#define OLVANTRA_TESTS_SMARTCARD_TEST_H

#include <string>
#include <vector>

#include "support/test_support.h"

namespace olvtest {

constexpr uint32_t kLockCode = 0x222328;
constexpr uint32_t kExchangeCode = 0x222338;
constexpr uint32_t kTrackingCode = 0x22233C;
constexpr uint32_t kPositionCode = 0x222344;

// The reader exchanges among the recorded commands, in order.
inline std::vector<Command> Exchanges() {
    std::vector<Command> exchanges;
    for (Command& c : Commands())
        if (c.code == kExchangeCode) exchanges.push_back(c);
    return exchanges;
}

// The reader message of an exchange: its input bytes behind the 9-byte header.
inline std::string MessageOf(const Command& exchange) {
    if (exchange.in.size() < 9) return "(no exchange header)";
    return ToHex(exchange.in.data() + 9, exchange.in.size() - 9);
}

inline std::vector<std::string> Messages() {
    std::vector<std::string> messages;
    for (const Command& c : Exchanges())
        messages.push_back(MessageOf(c));
    return messages;
}

// The control codes of the recorded commands, in order.
inline std::vector<uint32_t> Codes() {
    std::vector<uint32_t> codes;
    for (const Command& c : Commands())
        codes.push_back(c.code);
    return codes;
}

// Scripts a granted lock followed by the given reader answers (hex, count = bytes given).
inline void ScriptAfterLock(const std::vector<std::string>& answers) {
    QueueReply(0);
    for (const std::string& answer : answers)
        QueueReply(0, answer);
}

// A reply whose byte count is not the number of bytes written.
inline Reply ReplyWithCount(const std::string& hexBytes, uint32_t count) {
    Reply reply;
    reply.bytes = Hex(hexBytes);
    reply.count = count;
    return reply;
}

} // namespace olvtest

#endif
