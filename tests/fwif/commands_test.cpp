// Firmware-interface commands: block lengths from the count bytes, the caller's records used in
// place as the blocks, refusals, the byte count of the I2C read, and the handle passed on.
#include <cstring>
#include <functional>

#include "support/test_support.h"

namespace olvtest {
namespace {

// Checks the command each OL_FwInterface function issues: its code, its input block and the length
// of its output block. Capture installs a handler that answers with chosen bytes and keeps the
// block addresses it was given, so a test can tell the caller's own record from a copy; other
// tests use queued replies. These functions return 1 when the command succeeds and 0 when it fails
// or is refused. Register block lengths and the I2C read request follow the count bytes, while the
// I2C read response and the I2C write use lengths the caller passes.
class FwCommandTest : public LibraryTest {
  protected:
    // Answers every command with result, writing answer into the output block, and remembers
    // the block pointers the device manager received.
    void Capture(int result = 0, Bytes answer = {}, OLDM_ULONG count = 0) {
        result_ = result;
        answer_ = answer;
        count_ = count;
        OLDM_TestSetHandler(&FwCommandTest::Handle, this);
    }
    // Kept for comparing addresses after the call, not for reading through.
    const void* in_ = nullptr;
    const void* out_ = nullptr;

  private:
    // Static because the callback carries no object; the fixture comes back through context, where
    // Capture passed this.
    static int Handle(void* context, const OLDM_TestCommand* command, const unsigned char* in,
                      unsigned char* out, OLDM_ULONG* bytesReturned, void*) {
        auto* self = static_cast<FwCommandTest*>(context);
        self->in_ = in;
        self->out_ = out;
        // Commands without an output block arrive with a null pointer. The copy is capped at the
        // block's length, so a 5-byte answer to a 4-byte block loses its last byte, and it takes
        // place for failing results too.
        if (out != nullptr)
            std::memcpy(out, self->answer_.data(),
                        std::min<size_t>(self->answer_.size(), command->outLength));
        *bytesReturned = self->count_;
        return self->result_;
    }
    int result_ = 0;
    Bytes answer_;
    // Reported independently of how many bytes answer_ holds, so a test can make the two differ.
    OLDM_ULONG count_ = 0;
};

TEST_F(FwCommandTest, ReadRegisterBlockLengthsComeFromTheCountBytes) {
    struct Case {
        unsigned char requestCount, responseCount;
        // The request takes 1 + 2 * count bytes and the response 1 + count: counts 3 and 3 give 7
        // and 4, count 255 gives 511 or 256.
        size_t inLength, outLength;
    } cases[] = {{3, 3, 7, 4}, {3, 0, 7, 1}, {0, 255, 1, 256}, {255, 1, 511, 2}};
    for (const Case& c : cases) {
        OLDM_TestReset();
        _sOL_SPL_READ_REGISTER_HDREQ request{};
        request.count = c.requestCount;
        for (int i = 0; i < 255; ++i)
            request.entries[i].address = static_cast<uint16_t>(0x100 + i);
        _sOL_SPL_READ_REGISTER_HDRES response{};
        response.count = c.responseCount;
        EXPECT_EQ(OL_FwInterface_ReadRegister(TestSession(), &request, &response), 1);
        Command sent = OnlyCommand();
        EXPECT_EQ(sent.code, 0x222042u);
        EXPECT_EQ(sent.in, Bytes(reinterpret_cast<unsigned char*>(&request),
                                 reinterpret_cast<unsigned char*>(&request) + c.inLength));
        EXPECT_EQ(sent.outLength, c.outLength);
        // The caller's response count is still in byte 0 when the command goes out; the call does
        // not clear the record first.
        EXPECT_EQ(sent.outAtSend[0], c.responseCount);
    }
}

TEST_F(FwCommandTest, ReadRegisterUsesTheCallersRecordsAndTheAnswerOverwritesFromByteZero) {
    _sOL_SPL_READ_REGISTER_HDREQ request{};
    request.count = 3;
    _sOL_SPL_READ_REGISTER_HDRES response{};
    response.count = 3;
    // The fill makes a write past the output block visible in the byte behind it.
    std::memset(response.values, 0xEE, sizeof response.values);
    // One byte more than the block of 1 + 3 holds, so 0D must not arrive.
    Capture(0, Hex("03 0A 0B 0C 0D"));
    EXPECT_EQ(OL_FwInterface_ReadRegister(TestSession(), &request, &response), 1);
    // Equal addresses show that the record itself is the block, with no working copy between.
    EXPECT_EQ(in_, &request);
    EXPECT_EQ(out_, &response);
    // Only the 4 bytes of the output block are written.
    EXPECT_EQ(ToHex(reinterpret_cast<unsigned char*>(&response), 5), "03 0A 0B 0C EE");
}

TEST_F(FwCommandTest, WriteRegisterSendsFourBytesPerEntryAndNoOutputBlock) {
    _sOL_SPL_WRITE_REGISTER_HDREQ request{};
    request.count = 2;
    request.entries[0] = {0x12, 0x3456, 0x78};
    request.entries[1] = {0x9A, 0xBCDE, 0xF0};
    request.entries[2] = {0xFF, 0xFFFF, 0xFF}; // beyond the count: not sent
    Capture();
    EXPECT_EQ(OL_FwInterface_WriteRegister(TestSession(), &request), 1);
    EXPECT_EQ(in_, &request);
    Command sent = OnlyCommand();
    EXPECT_EQ(sent.code, 0x222045u);
    // 1 + 2 * 4 = 9 bytes, with each 16-bit value low byte first: 0x3456 goes out as 56 34.
    EXPECT_EQ(ToHex(sent.in), "02 12 56 34 78 9A DE BC F0");
    EXPECT_TRUE(sent.outNull);
    EXPECT_EQ(sent.outLength, 0u);
}

TEST_F(FwCommandTest, WriteRegisterWithCountZeroSendsTheCountByteAlone) {
    // Value initialisation sets the count to 0, which is a valid request and not a refusal.
    _sOL_SPL_WRITE_REGISTER_HDREQ request{};
    EXPECT_EQ(OL_FwInterface_WriteRegister(TestSession(), &request), 1);
    EXPECT_EQ(ToHex(OnlyCommand().in), "00");
}

TEST_F(FwCommandTest, GetProtocolVersionReadsTwoBytesIntoTheCallersRecord) {
    _sOL_SPL_GET_PROTOCOL_VERSION_HDRES version{};
    Capture(0, Hex("02 07"));
    EXPECT_EQ(OL_FwInterface_GetProtocolVersion(TestSession(), &version), 1);
    EXPECT_EQ(out_, &version);
    EXPECT_EQ(ToHex(version.version, 2), "02 07");
    Command sent = OnlyCommand();
    EXPECT_EQ(sent.code, 0x22204Au);
    // This command has no request at all, and its response is the two version bytes without a
    // count in front.
    EXPECT_TRUE(sent.inNull);
    EXPECT_EQ(sent.outLength, 2u);
}

TEST_F(FwCommandTest, I2cReadSendsFourBytesPerEntryAndHandsOnTheByteCountWhateverTheResult) {
    _sOL_SPL_I2CREAD_HDREQ request{};
    request.count = 2;
    request.entries[0] = {0xA1, 0x00, 0x10, 0x02};
    request.entries[1] = {0xA1, 0x00, 0x20, 0x01};
    static _sOL_SPL_I2CREAD_HDRES response;
    for (int result : {0, 1}) {
        OLDM_TestReset();
        // The answer is 4 bytes long but the reported count is 3, so a bytesRead of 3 can come
        // from neither the answer nor the requested length.
        Capture(result, Hex("00 11 22 33"), 3);
        // A starting value that no round reports, so a count left unset would show.
        OL_ULONG bytesRead = 99;
        EXPECT_EQ(OL_FwInterface_I2C_Read(TestSession(), &request, &response, 4, &bytesRead),
                  result == 0 ? 1 : 0);
        // Checked for the failing result as well: the count is handed on even when the function
        // returns 0.
        EXPECT_EQ(bytesRead, 3u);
        EXPECT_EQ(in_, &request);
        EXPECT_EQ(out_, &response);
        Command sent = OnlyCommand();
        EXPECT_EQ(sent.code, 0x22204Eu);
        EXPECT_EQ(ToHex(sent.in), "02 A1 00 10 02 A1 00 20 01");
        EXPECT_EQ(sent.outLength, 4u);
    }
}

TEST_F(FwCommandTest, I2cWriteSendsExactlyTheCallersLength) {
    _sOL_SPL_I2CWRITE_HDREQ request{};
    request.count = 1;
    // Eight bytes, although the length byte 02 describes an entry of only 4 + 2; the last two are
    // there for the longest send to pick up.
    const unsigned char entry[] = {0xA0, 0x00, 0x10, 0x02, 0x11, 0x22, 0x33, 0x44};
    std::memcpy(request.entries, entry, sizeof entry);
    // Shorter and longer than the one entry's 7 bytes: the entries are not compared.
    for (OL_ULONG length : {3u, 7u, 9u}) {
        OLDM_TestReset();
        // Installed after the reset in each round, so the handler is in place for the call that
        // follows.
        Capture();
        EXPECT_EQ(OL_FwInterface_I2C_Write(TestSession(), &request, length), 1);
        EXPECT_EQ(in_, &request);
        Command sent = OnlyCommand();
        EXPECT_EQ(sent.code, 0x222051u);
        // Length counts from the count byte: 3 stops inside the descriptor, 7 is the count and the
        // whole entry, and 9 takes in the two extra bytes.
        EXPECT_EQ(sent.in, Bytes(reinterpret_cast<unsigned char*>(&request),
                                 reinterpret_cast<unsigned char*>(&request) + length));
        EXPECT_TRUE(sent.outNull);
    }
}

// Each refusal with every other argument valid: 0 and nothing sent.
TEST_F(FwCommandTest, RefusesMissingRecordsAndZeroLengthsWithoutSending) {
    static _sOL_SPL_READ_REGISTER_HDREQ readRequest;
    static _sOL_SPL_READ_REGISTER_HDRES readResponse;
    static _sOL_SPL_I2CREAD_HDREQ i2cRequest;
    static _sOL_SPL_I2CREAD_HDRES i2cResponse;
    static _sOL_SPL_I2CWRITE_HDREQ i2cWrite;
    // A marker value that the refused reads must leave alone.
    OL_ULONG bytesRead = 77;
    void* s = TestSession();
    struct Case {
        const char* name;
        // The calls are stored and run later in the loop; the lambdas capture by reference, so
        // they use the locals of this test.
        std::function<int()> call;
    } cases[] = {
        {"read register, request null",
         [&] { return OL_FwInterface_ReadRegister(s, nullptr, &readResponse); }},
        {"read register, response null",
         [&] { return OL_FwInterface_ReadRegister(s, &readRequest, nullptr); }},
        {"write register, request null", [&] { return OL_FwInterface_WriteRegister(s, nullptr); }},
        {"protocol version, version null",
         [&] { return OL_FwInterface_GetProtocolVersion(s, nullptr); }},
        {"I2C read, request null",
         [&] { return OL_FwInterface_I2C_Read(s, nullptr, &i2cResponse, 4, &bytesRead); }},
        {"I2C read, response null",
         [&] { return OL_FwInterface_I2C_Read(s, &i2cRequest, nullptr, 4, &bytesRead); }},
        {"I2C read, response length 0",
         [&] { return OL_FwInterface_I2C_Read(s, &i2cRequest, &i2cResponse, 0, &bytesRead); }},
        {"I2C read, byte count null",
         [&] { return OL_FwInterface_I2C_Read(s, &i2cRequest, &i2cResponse, 4, nullptr); }},
        {"I2C write, request null", [&] { return OL_FwInterface_I2C_Write(s, nullptr, 5); }},
        {"I2C write, length 0", [&] { return OL_FwInterface_I2C_Write(s, &i2cWrite, 0); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), 0) << c.name;
        // The commands are not reset between cases, so after one unwanted command the later cases
        // fail as well; the first name reported is the culprit.
        EXPECT_EQ(OLDM_TestCommandCount(), 0u) << c.name;
    }
    EXPECT_EQ(bytesRead, 77u);
}

// The all-ones handle is not refused: the command goes out with it and no asynchronous record,
// and the result is the device manager's.
TEST_F(FwCommandTest, AllFivePassTheAllOnesHandleOnAndReportTheCommandsResult) {
    static _sOL_SPL_READ_REGISTER_HDREQ readRequest;
    static _sOL_SPL_READ_REGISTER_HDRES readResponse;
    static _sOL_SPL_WRITE_REGISTER_HDREQ writeRequest;
    static _sOL_SPL_GET_PROTOCOL_VERSION_HDRES version;
    static _sOL_SPL_I2CREAD_HDREQ i2cRequest;
    static _sOL_SPL_I2CREAD_HDRES i2cResponse;
    static _sOL_SPL_I2CWRITE_HDREQ i2cWrite;
    OL_ULONG bytesRead = 0;
    void* h = AllOnes();
    // The static records are zero, so their counts are 0, and the explicit lengths are 1 because 0
    // would be refused before anything is sent.
    std::function<int()> calls[] = {
        [&] { return OL_FwInterface_ReadRegister(h, &readRequest, &readResponse); },
        [&] { return OL_FwInterface_WriteRegister(h, &writeRequest); },
        [&] { return OL_FwInterface_GetProtocolVersion(h, &version); },
        [&] { return OL_FwInterface_I2C_Read(h, &i2cRequest, &i2cResponse, 1, &bytesRead); },
        [&] { return OL_FwInterface_I2C_Write(h, &i2cWrite, 1); },
    };
    for (int managerResult : {0, 1, -1}) {
        for (auto& call : calls) {
            // Each call starts from an empty record of commands, so OnlyCommand sees the command
            // of this call alone.
            OLDM_TestReset();
            QueueReply(managerResult);
            // The manager's 0 means success and becomes 1; both 1 and -1 become 0, so the sign of
            // a failure is not passed on.
            EXPECT_EQ(call(), managerResult == 0 ? 1 : 0);
            Command sent = OnlyCommand();
            EXPECT_EQ(sent.handle, AllOnes());
            EXPECT_EQ(sent.overlapped, nullptr);
        }
    }
}

} // namespace
} // namespace olvtest
