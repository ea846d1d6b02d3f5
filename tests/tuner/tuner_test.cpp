// Tuner control: the command each operation sends, its argument tests and what it copies back.
#include <cstring>
#include <functional>

#include "device/control_codes.h"
#include "support/test_support.h"

namespace olvtest {
namespace {

namespace code = olv::code;

// The tests share a table of operations, each paired with the exact command it must put on the
// wire, and run that table under different conditions: a driver that accepts, a driver that
// refuses and an invalid handle. Separate tests then cover what the table cannot show, namely null
// outputs, narrowing of values and the bytes copied back. The library returns 1 for success while
// a driver result of 0 means success, so the two conventions run opposite ways.
class TunerTest : public LibraryTest {};

sOL_TunerParam SampleParam() {
    sOL_TunerParam p;
    const Bytes bytes = Hex("10 32 54 76 98 BA DC FE 01 00 03 02 01 02 AA 55");
    // The record is filled as raw bytes, so the tests compare its memory layout on the wire and
    // not field values. The text supplies 16 bytes, which sizeof p must not exceed.
    std::memcpy(&p, bytes.data(), sizeof p);
    return p;
}

// One operation call and the command it must send.
struct Sent {
    const char* name;
    // The session is a parameter, not captured, so that the same entry can be run with a good
    // handle and with the invalid one.
    std::function<unsigned char(void* session)> call;
    OL_ULONG code;
    const char* in;     // input block in hex; "" for none
    OL_ULONG outLength; // output capacity; 0 for none
};

// The output variables are static because the lambdas use them without capturing and run after
// this function has returned. Their values carry over between calls, so tests that use the table
// look at the command and the result, not at these variables.
std::vector<Sent> SendingOperations() {
    static unsigned char count;
    static int power;
    static sOL_TunerProperties properties;
    static sOL_TunerStatus status;
    static int level;
    static unsigned char quality;
    // Values are chosen so that byte order and width show. The selector 0x102 must go out as 02 01
    // 00 00, and 9750000, which is 0x0094C5F0, as F0 C5 94 00. The tuning blocks are the tuner
    // byte plus the 16 bytes of SampleParam, and the signal answer is a four-byte level plus one
    // byte of quality.
    return {
        {"GetTunerNumber", [](void* s) { return OL_VTGetTunerNumber(s, &count); },
         code::kGetTunerNumber, "", 1},
        {"TunerSetPower", [](void* s) { return OL_VTTunerSetPower(s, 3, 1); }, code::kTunerSetPower,
         "03 01", 0},
        {"TunerGetPower", [](void* s) { return OL_VTTunerGetPower(s, 2, 0x102, &power); },
         code::kTunerGetPower, "02 02 01 00 00", 4},
        {"GetTunerAndLnbProperties",
         [](void* s) { return OL_VTGetTunerAndLnbProperties(s, 1, &properties); },
         code::kGetTunerAndLnbProperties, "01", 28},
        {"TunerInit", [](void* s) { return OL_VTTunerInit(s, 7); }, code::kTunerInit, "07", 0},
        {"SetTuner", [](void* s) { return OL_VTSetTuner(s, 1, SampleParam()); }, code::kSetTuner,
         "01 10 32 54 76 98 BA DC FE 01 00 03 02 01 02 AA 55", 0},
        {"SetTunerFi", [](void* s) { return OL_VTSetTunerFi(s, 1, SampleParam()); },
         code::kSetTunerFi, "01 10 32 54 76 98 BA DC FE 01 00 03 02 01 02 AA 55", 0},
        {"GetTunerStatus", [](void* s) { return OL_VTGetTunerStatus(s, 0xFF, &status); },
         code::kGetTunerStatus, "FF", 2},
        {"GetSignalLevelAndQuality",
         [](void* s) { return OL_VTGetSignalLevelAndQuality(s, 4, &level, &quality); },
         code::kGetSignalLevelAndQuality, "04", 5},
        {"SetLnb22Khz", [](void* s) { return OL_VTSetLnb22Khz(s, 1, 0x100); }, code::kSetLnb22Khz,
         "01 00 01 00 00", 0},
        {"SetLnbFrequency", [](void* s) { return OL_VTSetLnbFrequency(s, 0, 1, 2, 3); },
         code::kSetLnbFrequency, "00 01 00 00 00 02 00 00 00 03 00 00 00", 0},
        {"SetLnbFrequencyWhole",
         [](void* s) { return OL_VTSetLnbFrequency(s, 2, 0xFFFFFFFF, 9750000, 0x80000001); },
         code::kSetLnbFrequency, "02 FF FF FF FF F0 C5 94 00 01 00 00 80", 0},
        {"GetDiseqcType", [](void* s) { return OL_VTGetDiseqcType(s, 5, &count); },
         code::kGetDiseqcType, "05", 1},
    };
}

TEST_F(TunerTest, EachOperationSendsItsCommandWithNoAsynchronousRecord) {
    for (const Sent& op : SendingOperations()) {
        // Starting afresh for each entry lets OnlyCommand see the command of this operation alone.
        // With no reply queued, the driver accepts the command.
        OLDM_TestReset();
        EXPECT_EQ(op.call(TestSession()), 1) << op.name;
        Command c = OnlyCommand();
        EXPECT_EQ(c.handle, TestSession()) << op.name;
        EXPECT_EQ(c.code, op.code) << op.name;
        // The expected text goes through Hex and back so that both sides have the same spacing and
        // case.
        EXPECT_EQ(ToHex(c.in), ToHex(Hex(op.in))) << op.name;
        // An operation without input must pass a null pointer, not merely a length of zero; the
        // output side is held to the same rule below.
        EXPECT_EQ(c.inNull, std::string(op.in).empty()) << op.name;
        EXPECT_EQ(c.outLength, op.outLength) << op.name;
        EXPECT_EQ(c.outNull, op.outLength == 0) << op.name;
        EXPECT_EQ(c.overlapped, nullptr) << op.name;
    }
}

TEST_F(TunerTest, ACommandTheDriverRefusesGivesZero) {
    for (const Sent& op : SendingOperations()) {
        OLDM_TestReset();
        QueueReply(1);
        EXPECT_EQ(op.call(TestSession()), 0) << op.name;
        // The command was sent once and not retried after the refusal.
        EXPECT_EQ(Commands().size(), 1u) << op.name;
    }
}

TEST_F(TunerTest, TheInvalidHandleIsRefusedBeforeAnythingIsSent) {
    // There is no reset between entries because nothing may be sent at all; a stray command would
    // stay recorded and fail the following entries too.
    for (const Sent& op : SendingOperations()) {
        EXPECT_EQ(op.call(AllOnes()), 0) << op.name;
        EXPECT_TRUE(Commands().empty()) << op.name;
    }
}

// The argument test is for the all-ones handle alone. A null handle goes on to the driver, which
// decides about it.
TEST_F(TunerTest, ANullHandleIsNotRefused) {
    unsigned char count = 0;
    EXPECT_EQ(OL_VTGetTunerNumber(nullptr, &count), 1);
    EXPECT_EQ(OnlyCommand().handle, nullptr);
}

TEST_F(TunerTest, NullOutputPointersAreRefusedAndNothingIsSent) {
    int level = 0;
    unsigned char quality = 0;
    // The signal operation has two outputs, so each is left out in turn and then both, which shows
    // that neither pointer is tested on behalf of the other.
    const std::vector<std::pair<const char*, std::function<unsigned char()>>> calls = {
        {"GetTunerNumber", [] { return OL_VTGetTunerNumber(TestSession(), nullptr); }},
        {"TunerGetPower", [] { return OL_VTTunerGetPower(TestSession(), 0, 0, nullptr); }},
        {"GetTunerAndLnbProperties",
         [] { return OL_VTGetTunerAndLnbProperties(TestSession(), 0, nullptr); }},
        {"GetTunerStatus", [] { return OL_VTGetTunerStatus(TestSession(), 0, nullptr); }},
        {"GetDiseqcType", [] { return OL_VTGetDiseqcType(TestSession(), 0, nullptr); }},
        {"level null",
         [&] { return OL_VTGetSignalLevelAndQuality(TestSession(), 0, nullptr, &quality); }},
        {"quality null",
         [&] { return OL_VTGetSignalLevelAndQuality(TestSession(), 0, &level, nullptr); }},
        {"both null",
         [] { return OL_VTGetSignalLevelAndQuality(TestSession(), 0, nullptr, nullptr); }},
    };
    for (const auto& [name, call] : calls) {
        EXPECT_EQ(call(), 0) << name;
        EXPECT_TRUE(Commands().empty()) << name;
    }
}

TEST_F(TunerTest, SetPowerSendsOnlyTheLowEightBits) {
    struct Case {
        int power;
        const char* in;
    };
    // The value is cut to its low byte and not turned into 0 or 1: 0x100 is non-zero yet goes out
    // as 00, and 0x1FE goes out as FE.
    for (const Case& c : {Case{0x100, "00 00"}, Case{-1, "00 FF"}, Case{0x1FE, "00 FE"}}) {
        OLDM_TestReset();
        EXPECT_EQ(OL_VTTunerSetPower(TestSession(), 0, c.power), 1);
        EXPECT_EQ(ToHex(OnlyCommand().in), c.in) << c.power;
    }
}

TEST_F(TunerTest, GetPowerSendsTheWholeSelectorAndReadsFourBytes) {
    QueueReply(0, "FE FF FF FF");
    int power = 0;
    // Unlike the power value of the setter, the selector keeps all four bytes: -2 is sent as FE FF
    // FF FF, and the same pattern in the reply is read back as -2.
    EXPECT_EQ(OL_VTTunerGetPower(TestSession(), 1, -2, &power), 1);
    EXPECT_EQ(ToHex(OnlyCommand().in), "01 FE FF FF FF");
    EXPECT_EQ(power, -2);
}

TEST_F(TunerTest, RecordsReceiveTheDriverBytesUnchanged) {
    Bytes propertyBytes(28);
    for (size_t i = 0; i < propertyBytes.size(); ++i)
        propertyBytes[i] = static_cast<unsigned char>(0xA0 + i);
    // Replies are handed out in the order they were queued, so the four calls below must keep the
    // order properties, status, count, type. Swapping two of them would give an operation an
    // answer of the wrong size.
    QueueReply(0, ToHex(propertyBytes));
    QueueReply(0, "01 0F");
    QueueReply(0, "02");
    QueueReply(0, "03");
    sOL_TunerProperties properties;
    sOL_TunerStatus status;
    unsigned char count = 0, type = 0;
    ASSERT_EQ(OL_VTGetTunerAndLnbProperties(TestSession(), 0, &properties), 1);
    ASSERT_EQ(OL_VTGetTunerStatus(TestSession(), 0, &status), 1);
    ASSERT_EQ(OL_VTGetTunerNumber(TestSession(), &count), 1);
    ASSERT_EQ(OL_VTGetDiseqcType(TestSession(), 0, &type), 1);
    // Comparing the raw memory also fixes the size of the record at 28 bytes, with no padding.
    EXPECT_EQ(ToHex(reinterpret_cast<unsigned char*>(&properties), sizeof properties),
              ToHex(propertyBytes));
    EXPECT_EQ(ToHex(reinterpret_cast<unsigned char*>(&status), sizeof status), "01 0F");
    EXPECT_EQ(count, 2);
    EXPECT_EQ(type, 3);
}

TEST_F(TunerTest, SetTunerAndSetTunerFiSendTheSameBytesUnderTheirOwnCodes) {
    const sOL_TunerParam param = SampleParam();
    EXPECT_EQ(OL_VTSetTuner(TestSession(), 9, param), 1);
    EXPECT_EQ(OL_VTSetTunerFi(TestSession(), 9, param), 1);
    std::vector<Command> sent = Commands();
    // The size is asserted before indexing, so a missing command ends the test instead of reading
    // past the vector.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].code, 0x22224Cu);
    EXPECT_EQ(sent[1].code, 0x22226Cu);
    EXPECT_EQ(sent[0].in.size(), 17u);
    EXPECT_EQ(sent[0].in, sent[1].in);
}

TEST_F(TunerTest, SignalLevelIsSignedAndQualityTheFifthByte) {
    QueueReply(0, "9C FF FF FF 50");
    int level = 0;
    unsigned char quality = 0;
    EXPECT_EQ(OL_VTGetSignalLevelAndQuality(TestSession(), 0, &level, &quality), 1);
    // 9C FF FF FF is 0xFFFFFF9C in little-endian order, which is -100 as a signed number.
    EXPECT_EQ(level, -100);
    EXPECT_EQ(quality, 0x50);
}

TEST_F(TunerTest, AFailedSignalReadingLeavesBothVariablesAlone) {
    Reply reply;
    reply.result = 1;
    // The refused command carries a full answer, so a copy made before the result was tested would
    // show up as -100 and 0x50.
    reply.bytes = Hex("9C FF FF FF 50");
    QueueReply(reply);
    int level = 1234;
    unsigned char quality = 0x77;
    EXPECT_EQ(OL_VTGetSignalLevelAndQuality(TestSession(), 0, &level, &quality), 0);
    EXPECT_EQ(level, 1234);
    EXPECT_EQ(quality, 0x77);
}

TEST_F(TunerTest, ASignalAnswerShorterThanFiveBytesLeavesNoStaleStackBytes) {
    // A single byte comes back for a five-byte block. The other four stay as they were cleared
    // before sending, which gives a level of 01 00 00 00 = 1 and a quality of 0, and the call
    // still succeeds.
    QueueReply(0, "01");
    int level = 1234;
    unsigned char quality = 0x77;
    EXPECT_EQ(OL_VTGetSignalLevelAndQuality(TestSession(), 0, &level, &quality), 1);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(quality, 0);
    EXPECT_EQ(ToHex(OnlyCommand().outAtSend), "00 00 00 00 00");
}

TEST_F(TunerTest, ErrorCounterOperationsReturnZeroAndDoNothing) {
    sOL_VTTunerErrors errors;
    // The record is filled with a known pattern so that any write to it, even of zeros, shows in
    // the comparison at the end.
    std::memset(&errors, 0x5A, sizeof errors);
    EXPECT_EQ(OL_VTGetTunerErrors(TestSession(), 0, &errors), 0);
    EXPECT_EQ(OL_VTResetTunerErrors(TestSession(), 0), 0);
    // The null pointer gives the same 0 as a usable one, so callers cannot tell the two apart by
    // the result.
    EXPECT_EQ(OL_VTGetTunerErrors(TestSession(), 0, nullptr), 0);
    EXPECT_TRUE(Commands().empty());
    const Bytes untouched(sizeof errors, 0x5A);
    EXPECT_EQ(ToHex(reinterpret_cast<unsigned char*>(&errors), sizeof errors), ToHex(untouched));
}

} // namespace
} // namespace olvtest
