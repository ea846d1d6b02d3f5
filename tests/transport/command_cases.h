// Tables of operation calls and the command each must send, shared by the transport tests.
#ifndef OLVANTRA_TESTS_TRANSPORT_COMMAND_CASES_H
#define OLVANTRA_TESTS_TRANSPORT_COMMAND_CASES_H

#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace olvtest {

// One operation call and the command it must send: code, input bytes, output capacity, and no
// asynchronous-request record.
struct Sent {
    std::string name;
    std::function<unsigned char(void* session)> call;
    uint32_t code;
    std::string in; // hex; "" for no input block
    uint32_t outLength;
};

inline void ExpectEachSends(const std::vector<Sent>& cases) {
    for (const Sent& op : cases) {
        OLDM_TestReset();
        EXPECT_EQ(op.call(TestSession()), 1) << op.name;
        std::vector<Command> sent = Commands();
        ASSERT_EQ(sent.size(), 1u) << op.name;
        const Command& c = sent.front();
        EXPECT_EQ(c.handle, TestSession()) << op.name;
        EXPECT_EQ(c.code, op.code) << op.name;
        EXPECT_EQ(ToHex(c.in), ToHex(Hex(op.in))) << op.name;
        EXPECT_EQ(c.inNull, op.in.empty()) << op.name;
        EXPECT_EQ(c.outLength, op.outLength) << op.name;
        EXPECT_EQ(c.outNull, op.outLength == 0) << op.name;
        EXPECT_EQ(c.overlapped, nullptr) << op.name;
    }
}

// A command the driver refuses gives 0.
inline void ExpectEachReportsFailure(const std::vector<Sent>& cases) {
    for (const Sent& op : cases) {
        OLDM_TestReset();
        QueueReply(31);
        EXPECT_EQ(op.call(TestSession()), 0) << op.name;
        EXPECT_EQ(Commands().size(), 1u) << op.name;
    }
}

inline void ExpectEachRefusesTheInvalidHandle(const std::vector<Sent>& cases) {
    for (const Sent& op : cases) {
        OLDM_TestReset();
        EXPECT_EQ(op.call(AllOnes()), 0) << op.name;
        EXPECT_TRUE(Commands().empty()) << op.name;
    }
}

// A refused call: result 0 and nothing sent.
struct Refused {
    std::string name;
    std::function<unsigned char()> call;
};

inline void ExpectEachRefused(const std::vector<Refused>& cases) {
    for (const Refused& op : cases) {
        OLDM_TestReset();
        EXPECT_EQ(op.call(), 0) << op.name;
        EXPECT_TRUE(Commands().empty()) << op.name;
    }
}

inline Bytes Sequence(size_t length, unsigned char first) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<unsigned char>(first + i);
    return bytes;
}

inline Bytes Slice(const Bytes& bytes, size_t offset, size_t length) {
    return Bytes(bytes.begin() + offset, bytes.begin() + offset + length);
}

} // namespace olvtest

#endif
