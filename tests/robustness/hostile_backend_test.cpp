// A hostile device manager: byte counts beyond the output capacity, answers to other commands,
// failure statuses, length fields that point past the buffers, too few bytes, and results
// other than 0 and 1. Whatever it answers, the library stays within the caller's memory (guard
// bytes on both sides) and its own (AddressSanitizer), and returns a defined result.
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "robustness/caller.h"
#include "smartcard/smartcard_test.h"
#include "smartcard/state.h"

namespace olvtest {
namespace {

// The largest 32-bit count, larger than every output block in these tests. Rows hand it over as
// the driver's byte count, so a call that trusted it as a length would run far past its block.
constexpr uint32_t kHuge = 0xFFFFFFFFu;

// Keeps what the driver writes apart from what it says it wrote. With the bytes 10 00 00 10 DC 40
// 28 0A and 29 zeros but a count of 8, 37 bytes land in the output block while only 8 are
// reported. After the four header bytes that leaves 4 delivered bytes for a claimed length of 16.
// The result is 0, so the library gets as far as examining the answer.
Reply Answer(const std::string& hex, uint32_t count) {
    Reply reply;
    reply.result = 0;
    reply.bytes = Hex(hex);
    reply.count = count;
    return reply;
}
// The honest count: as many bytes as the text holds. A length field inside the answer can still be
// false, as in 30 6F 00 10, which counts 4 bytes and claims 16 more.
Reply Answer(const std::string& hex) {
    Bytes bytes = Hex(hex);
    return Answer(hex, static_cast<uint32_t>(bytes.size()));
}
// Stands for a command that was carried out. It answers the access lock, which the smart-card
// operations take before their exchange, and serves as the default for later commands such as a
// power-down.
Reply Granted() {
    return Answer("");
}
// Puts a space after each byte and none in front of the first. A header placed before it therefore
// runs into it: "10 00 00 22" followed by repeated 3B reads "223B 3B ...", so Hex has to split by
// digit pairs and not by spaces.
std::string Repeat(const std::string& hexByte, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i)
        text += hexByte + " ";
    return text;
}

// 0xCC is what a Guarded block holds before anything writes to it. Expected contents are built as
// the written bytes joined with an untouched rest, and the two lengths must add up to the block's
// size, as 4 and 296 do for the 300-byte data block.
Bytes Untouched(size_t length) {
    return Bytes(length, 0xCC);
}
Bytes Join(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Looks at the last command only, so a power-down followed by anything else does not count. The
// empty check comes first because back() on an empty vector is undefined.
bool PoweredDown(const std::vector<Command>& commands) {
    return !commands.empty() && MessageOf(commands.back()) == "40 00 01 00";
}

// One row: what the driver answers, the call that meets it and what must hold afterwards. The
// replies match the commands by position. A smart-card row therefore starts with the reply to the
// access lock and puts the hostile answer second, while the DiSEqC, I2C, NVRAM and stream rows
// take no lock and have one reply.
struct HostileAnswer {
    const char* name;
    std::vector<Reply> replies; // in order; later commands get nothing back
    std::function<void(Caller&)> prepare;
    std::function<long(Caller&)> call;
    long expected;
    // Runs after the call and receives the commands it sent. An ASSERT in here ends this function
    // only, and the test goes on with the next row.
    std::function<void(Caller&, const std::vector<Command>&)> check;
};

// For rows with nothing to set up. The tests call prepare without testing it, and an empty
// std::function would throw.
void Nothing(Caller&) {}

// The capacity of 33 goes with the 37-byte answer block: four header bytes, then at most 33 bytes
// of answer-to-reset. The buffer behind it has 300 bytes, so a write past 33 shows up in the
// contents before it could reach the guards.
long PowerOn(Caller& c) {
    return OL_VTSmartCardPowerON(TestSession(), 0, 0, c.data.data(), 33, c.count());
}
// The capacity of 259 matches the 263-byte answer block, four header bytes and the card's answer.
// The five command bytes travel as 30 00 05 and then the bytes themselves, the length with its
// high byte first.
long CardCommand(Caller& c) {
    unsigned char command[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
    return OL_VTSendSmartCardCommand(TestSession(), 0, command, sizeof command, c.data.data(), 259,
                                     c.count());
}
long ReadParameters(Caller& c) {
    return OL_VTGetSmartCardReaderParameters(TestSession(), 0,
                                             c.as<sOL_SmartCardReaderParameters>());
}
// Needs a slave record prepared beforehand, because the call takes the reply capacity and the
// reply buffer from it. DiseqcCapacity4 fills it in.
long Diseqc(Caller& c) {
    unsigned char message[] = {0x38, 0xF0, 0x00};
    return OL_VTExtDiseqcCommand(TestSession(), 0,
                                 sOL_DiseqcMasterCommand{{0xE0, 0x10, 0x38}, 3, message},
                                 c.as<sOL_DiseqcSlaveCommand>());
}
// The length field carries the capacity in and the reply's length out. A capacity of 4 makes a
// reply block of 6 bytes. The checks expect E4 as the reply byte, so a byte that was never stored
// would still read 77.
void DiseqcCapacity4(Caller& c) {
    *c.as<sOL_DiseqcSlaveCommand>() = {0x77, 4, c.data.data()};
}
// The response to this list is 6 bytes: the leading byte, 3 bytes and 2 bytes. The list belongs to
// the Caller, whose destructor frees it.
void ReadList(Caller& c) { // reads of 3 and 2 bytes
    c.readList = OL_PushReadI2cAlloc(2);
    OL_PushReadI2cAccess(c.readList, OL_I2CREAD{0xA1, 0, 0x10, 3}, 2);
    OL_PushReadI2cAccess(c.readList, OL_I2CREAD{0xA1, 0, 0x20, 2}, 2);
}
// The bytes of both entries arrive one after the other at the start of the data block, without the
// response's leading byte, so 5 bytes are written.
long ReadI2c(Caller& c) {
    return OL_ReadI2c(TestSession(), c.readList, _sOL_SPL_I2CREAD_FWIF_HDRES{0, c.data.data()});
}

// The power-on rows: the answer is refused, the card powered down, the buffer left alone.
void RefusedPowerOn(Caller& c, const std::vector<Command>& commands) {
    // Compares all 300 bytes and not just the 33 offered, so a partial copy made before the
    // refusal would be seen too.
    EXPECT_EQ(c.data.contents(), Untouched(300));
    EXPECT_TRUE(PoweredDown(commands));
}
// The card-command rows that fail: answer untouched, no length reported.
void RefusedCardCommand(Caller& c, const std::vector<Command>&) {
    EXPECT_EQ(c.data.contents(), Untouched(300));
    // The word starts out as CC bytes, so a 0 here shows that the call stored it and did not
    // merely leave the count alone.
    EXPECT_EQ(*c.count(), 0u);
}

// Rows are grouped by operation, each group with one answer field wrong at a time. The limits are
// tried just past their edge: power-on length 22 hex is 34, one more than the 33 bytes that fit,
// and card answer length 01 04 is 260, one more than 259. Other rows claim more than was counted,
// answer with another command's leading byte or report a failure status. The table is built once,
// on the first call, and holds no state between runs.
const std::vector<HostileAnswer>& Answers() {
    static const std::vector<HostileAnswer> answers = {
        // Power-on: answer in 37 bytes, 10 status 00 n, then n answer-to-reset bytes.
        {"power-on, count beyond the answer buffer",
         {Granted(), Answer("10 00 00 04 DC 40 28 0A", kHuge)},
         Nothing,
         PowerOn,
         1,
         [](Caller& c, const std::vector<Command>&) {
             // The answer-to-reset reaches the caller with the bits of each byte in reverse order.
             // DC is 1101 1100, which read backwards is 0011 1011 or 3B; likewise 40 becomes 02,
             // 28 becomes 14 and 0A becomes 50.
             EXPECT_EQ(c.data.contents(), Join(Hex("3B 02 14 50"), Untouched(296)));
             // The length comes from the fourth answer byte, 04. The driver's huge count only says
             // that enough bytes were delivered.
             EXPECT_EQ(*c.count(), 4u);
         }},
        {"power-on, answer-to-reset length 34",
         {Granted(), Answer("10 00 00 22" + Repeat("3B", 33))},
         Nothing,
         PowerOn,
         0,
         RefusedPowerOn},
        {"power-on, answer-to-reset length 255",
         {Granted(), Answer("10 00 00 FF" + Repeat("3B", 33), kHuge)},
         Nothing,
         PowerOn,
         0,
         RefusedPowerOn},
        {"power-on, length beyond the bytes delivered",
         {Granted(), Answer("10 00 00 10 DC 40 28 0A" + Repeat("00", 29), 8)},
         Nothing,
         PowerOn,
         0,
         RefusedPowerOn},
        {"power-on, answer shorter than its header",
         {Granted(), Answer("10 00")},
         Nothing,
         PowerOn,
         0,
         RefusedPowerOn},
        {"power-on, bytes written but none counted",
         {Granted(), Answer("10 00 00 04 DC 40 28 0A", 0)},
         Nothing,
         PowerOn,
         0,
         RefusedPowerOn},
        {"power-on, answer to the card command",
         {Granted(), Answer("30 00 00 04 DC 40 28 0A")},
         Nothing,
         PowerOn,
         0,
         RefusedPowerOn},
        {"power-on, failure status",
         {Granted(), Answer("10 01 00 04 DC 40 28 0A")},
         Nothing,
         PowerOn,
         0,
         RefusedPowerOn},

        // Card command: answer in 263 bytes, 30 status m (2 bytes), then m bytes.
        {"card command, count beyond the answer buffer",
         {Granted(), Answer("30 00 00 02 90 00", kHuge)},
         Nothing,
         CardCommand,
         1,
         [](Caller& c, const std::vector<Command>&) {
             // Unlike the answer-to-reset, a card's answer is passed on without turning its bits
             // round.
             EXPECT_EQ(c.data.contents(), Join(Hex("90 00"), Untouched(298)));
             EXPECT_EQ(*c.count(), 2u);
         }},
        {"card command, answer length FFFF",
         {Granted(), Answer("30 00 FF FF" + Repeat("61", 259))},
         Nothing,
         CardCommand,
         0,
         RefusedCardCommand},
        {"card command, answer length 260",
         {Granted(), Answer("30 00 01 04" + Repeat("61", 259), kHuge)},
         Nothing,
         CardCommand,
         0,
         RefusedCardCommand},
        {"card command, length beyond the bytes delivered",
         {Granted(), Answer("30 00 00 10 90 00" + Repeat("61", 20), 6)},
         Nothing,
         CardCommand,
         0,
         RefusedCardCommand},
        {"card command, answer to power-on",
         {Granted(), Answer("10 00 00 02 90 00")},
         Nothing,
         CardCommand,
         0,
         RefusedCardCommand},
        {"card command, nothing delivered",
         {Granted(), Answer("30 00 00 02 90 00", 0)},
         Nothing,
         CardCommand,
         0,
         RefusedCardCommand},
        {"card command, reader status with a length",
         {Granted(), Answer("30 6F 00 10")},
         Nothing,
         CardCommand,
         0x6F,
         RefusedCardCommand},

        // Reader parameters: answers in 8 bytes, a read's value at offset 4.
        {"parameter read, answer without its value",
         {Granted(), Answer("80 00")},
         Nothing,
         ReadParameters,
         0,
         [](Caller& c, const std::vector<Command>& commands) {
             EXPECT_EQ(c.record.contents(), Untouched(64));
             // The lock and one exchange: the read ends at the first parameter that brings no
             // value.
             EXPECT_EQ(commands.size(), 2u);
         }},
        {"parameter read, count beyond the answer buffer",
         {Granted(), Answer("80 00 00 02 01 74 FF FF", kHuge)},
         Nothing,
         ReadParameters,
         0,
         [](Caller& c, const std::vector<Command>&) {
             // param0 read, the next exchange failed: only param0 is stored.
             EXPECT_EQ(c.as<sOL_SmartCardReaderParameters>()->param0, 372);
             // The value 01 74 is stored high byte first in the answer: 1 * 256 + 116 = 372. In
             // the record it takes up bytes 2 and 3, so this copy sets both back to the fill and
             // the comparison then covers the other 62 bytes.
             Bytes record = c.record.contents();
             record[2] = record[3] = 0xCC;
             EXPECT_EQ(record, Untouched(64));
         }},
        {"parameter write, answer without a status",
         {Granted(), Answer("94", 1)},
         [](Caller& c) {
             // The zeroing has to come before param4 is set. With param4 the only parameter that
             // is not zero, one write goes out after the lock, which is why the check expects
             // exactly 2 commands.
             std::memset(c.record.data(), 0, sizeof(sOL_SmartCardReaderParameters));
             c.as<sOL_SmartCardReaderParameters>()->param4 = 5;
         },
         [](Caller& c) {
             return OL_SetSmartCardReaderParameters(TestSession(), 0,
                                                    c.as<sOL_SmartCardReaderParameters>());
         },
         1,
         [](Caller& c, const std::vector<Command>& commands) {
             // Not taken as accepted: the record shows the value the reader is known to hold.
             EXPECT_EQ(c.as<sOL_SmartCardReaderParameters>()->param4, 0);
             EXPECT_EQ(commands.size(), 2u);
         }},
        {"protocol selection, count and bytes beyond the answer buffer",
         {Granted(), Answer("20 00 00 00" + Repeat("EE", 33), kHuge)},
         Nothing,
         [](Caller&) {
             unsigned char pps[] = {0x00, 0x11, 0x00};
             return OL_SmartCardPPS(TestSession(), 0, pps, sizeof pps);
         },
         1,
         [](Caller&, const std::vector<Command>& commands) {
             // The answer is not examined. Its buffer is 4 bytes on the stack, and the exchange
             // states exactly that capacity, so the driver (which fills the output block up to
             // the capacity) writes nothing past it.
             ASSERT_EQ(commands.size(), 2u);
             // Command 0 is the access lock, so the exchange is command 1. The size is asserted
             // first because indexing a shorter vector would be undefined.
             EXPECT_EQ(commands[1].code, kExchangeCode);
             EXPECT_EQ(commands[1].outLength, 4u);
             // After the first byte come two 32-bit numbers, low byte first: 8, the length of the
             // message 20 00 05 00 11 00 00 00, and 4, the answer capacity. That capacity must
             // agree with the output length checked above.
             EXPECT_EQ(ToHex(commands[1].in.data(), 9), "00 08 00 00 00 04 00 00 00");
         }},

        // DiSEqC: reply block of capacity + 2 bytes, reply byte, data length, data.
        {"DiSEqC, reply length beyond the capacity",
         {Answer("E4 FF AA BB CC DD EE FF")},
         DiseqcCapacity4,
         Diseqc,
         1,
         [](Caller& c, const std::vector<Command>&) {
             auto* slave = c.as<sOL_DiseqcSlaveCommand>();
             EXPECT_EQ(slave->replyByte, 0xE4);
             // The reply claims FF bytes, but the length is cut to the capacity of 4. Of the 8
             // bytes offered, the 6-byte block takes E4 FF AA BB CC DD, and EE FF never arrives.
             EXPECT_EQ(slave->replyLength, 4);
             EXPECT_EQ(c.data.contents(), Join(Hex("AA BB CC DD"), Untouched(296)));
         }},
        {"DiSEqC, reply of one byte",
         {Answer("E4")},
         DiseqcCapacity4,
         Diseqc,
         1,
         [](Caller& c, const std::vector<Command>&) {
             // The reply block was preset: capacity as the length, zeros as the data.
             auto* slave = c.as<sOL_DiseqcSlaveCommand>();
             EXPECT_EQ(slave->replyByte, 0xE4);
             EXPECT_EQ(slave->replyLength, 4);
             // Four zeros and not four CC bytes: the preset length of 4 still holds, so the
             // block's zeros are copied to the caller.
             EXPECT_EQ(c.data.contents(), Join(Hex("00 00 00 00"), Untouched(296)));
         }},
        {"DiSEqC, count beyond the reply block",
         {Answer("E4 02 AA BB", kHuge)},
         DiseqcCapacity4,
         Diseqc,
         1,
         [](Caller& c, const std::vector<Command>&) {
             EXPECT_EQ(c.as<sOL_DiseqcSlaveCommand>()->replyLength, 2);
             // A reply shorter than the capacity is copied at its own length. The last two of the
             // four offered bytes keep their fill and do not become zeros.
             EXPECT_EQ(c.data.contents(), Join(Hex("AA BB"), Untouched(298)));
         }},

        // I2C reads: one leading byte, then the bytes read in list order.
        {"batched I2C read, response shorter than asked",
         {Answer("00 11 22")},
         ReadList,
         ReadI2c,
         OL_STATUS_SUCCESS,
         [](Caller& c, const std::vector<Command>&) {
             // Bytes the driver did not write reach the caller as zeros.
             EXPECT_EQ(c.data.contents(), Join(Hex("11 22 00 00 00"), Untouched(295)));
         }},
        {"batched I2C read, count beyond the response",
         {Answer("00 11 22 33 44 55 66", kHuge)},
         ReadList,
         ReadI2c,
         OL_STATUS_SUCCESS,
         [](Caller& c, const std::vector<Command>& commands) {
             // Seven bytes are offered and six fit. The leading 00 is dropped, 11 to 55 go to the
             // caller and 66 is cut off.
             EXPECT_EQ(c.data.contents(), Join(Hex("11 22 33 44 55"), Untouched(295)));
             ASSERT_EQ(commands.size(), 1u);
             EXPECT_EQ(commands[0].outLength, 6u);
         }},
        {"I2C read, count beyond the response",
         {Answer(Repeat("5A", 300), kHuge)},
         [](Caller& c) { std::memcpy(c.record.data(), Hex("01 A1 00 10 08").data(), 5); },
         [](Caller& c) {
             // The request is one entry asking for 8 bytes, so the response is 9 bytes with its
             // leading byte. That is the size stated here, and the driver's 300 bytes have to stop
             // there.
             return OL_FwInterface_I2C_Read(
                 TestSession(), c.as<_sOL_SPL_I2CREAD_HDREQ>(),
                 reinterpret_cast<_sOL_SPL_I2CREAD_HDRES*>(c.data.data()), 9, c.count());
         },
         1,
         [](Caller& c, const std::vector<Command>&) {
             // The leading byte stays in the response here, so all 9 bytes are the driver's,
             // whereas OL_ReadI2c strips it.
             EXPECT_EQ(c.data.contents(), Join(Hex(Repeat("5A", 9)), Untouched(291)));
         }},

        // Reads straight into the caller's buffer.
        {"NVRAM read, count beyond the read length",
         {Answer(Repeat("5A", 300), kHuge)},
         Nothing,
         [](Caller& c) {
             return OL_VTReadNvram(TestSession(), 0, 0x10, 16, c.data.data(), c.byte1.data());
         },
         1,
         [](Caller& c, const std::vector<Command>&) {
             // 16 bytes read and 284 left alone. The result byte must then be 10 hex, which is 16;
             // the huge count simply cut down to one byte would have been FF.
             EXPECT_EQ(c.data.contents(), Join(Hex(Repeat("5A", 16)), Untouched(284)));
             // The driver cannot have placed more than the read length.
             EXPECT_EQ(c.byte1.contents(), Hex("10"));
         }},
        {"stream read, count beyond the buffer",
         {Answer(Repeat("47", 300), kHuge)},
         Nothing,
         [](Caller& c) {
             return OL_VTReadStream(TestSession(), 0x1234, c.data.data(), 188, c.count(), nullptr);
         },
         1,
         [](Caller& c, const std::vector<Command>&) {
             EXPECT_EQ(c.data.contents(), Join(Hex(Repeat("47", 188)), Untouched(112)));
             // The count handed to the caller is limited to the 188 bytes of buffer it offered, so
             // a caller looping over it stays inside its own memory.
             EXPECT_EQ(*c.count(), 188u);
         }},
    };
    return answers;
}

class HostileBackendTest : public LibraryTest {};

// Each row starts from a reset device manager and a fresh Caller. The default reply covers the
// commands after the queued ones, such as the power-down that follows a refused power-on. The
// checks are EXPECTs, so one failing row does not hide the rows after it.
TEST_F(HostileBackendTest, AnswersThatDoNotFitAreBoundedOrRefused) {
    for (const HostileAnswer& row : Answers()) {
        SCOPED_TRACE(row.name);
        OLDM_TestReset();
        // The smart-card state is module-wide and outlives the Caller. Without this reset the
        // parameter cache or the answer-to-reset flag of one row would carry over, and results
        // would depend on the order of the table.
        olv::ResetSmartCardState();
        SetDefaultReply(Granted()); // later commands: carried out, nothing written
        for (const Reply& reply : row.replies)
            QueueReply(reply);
        Caller caller;
        row.prepare(caller);
        EXPECT_EQ(row.call(caller), row.expected);
        EXPECT_TRUE(caller.guardsIntact());
        row.check(caller, Commands());
    }
}

// Every command-sending operation, and what it returns when its command was not carried out.
// unchanged: the operation defines that the caller's memory stays as it was then.
struct Operation {
    const char* name;
    // 0 for most operations, but OL_WriteI2c and OL_ReadI2c report OL_STATUS_TRANSFER_FAILED, so a
    // new row has to state its own value.
    long failure;
    // False only skips the comparison of the caller's memory; the guard bytes are checked either
    // way. An operation can have outputs and still be true: OL_ReadI2c leaves its destination
    // alone when the transfer fails.
    bool unchanged;
    std::function<void(Caller&)> prepare;
    std::function<long(Caller&)> call;
};

// The calls use small, well-formed arguments, so the device's result is the one thing that can
// make them fail. The tuning record is static, which lets the lambdas use it without a capture and
// keeps it alive for as long as the table.
const std::vector<Operation>& Operations() {
    static const sOL_TunerParam kTuning{11778000, 27500, 1, 0, 3, 2, 0, 2, {0, 0}};
    static const std::vector<Operation> operations = {
        {"OL_VTGetTunerNumber", 0, false, Nothing,
         [](Caller& c) { return OL_VTGetTunerNumber(TestSession(), c.byte1.data()); }},
        {"OL_VTTunerSetPower", 0, true, Nothing,
         [](Caller&) { return OL_VTTunerSetPower(TestSession(), 0, 1); }},
        {"OL_VTTunerGetPower", 0, false, Nothing,
         [](Caller& c) {
             return OL_VTTunerGetPower(TestSession(), 0, 0, reinterpret_cast<int*>(c.word.data()));
         }},
        {"OL_VTGetTunerAndLnbProperties", 0, false, Nothing,
         [](Caller& c) {
             // The record is laid over the Caller's 64-byte block without a size check. A larger
             // type would need a larger block, or the call would write into the guards.
             return OL_VTGetTunerAndLnbProperties(TestSession(), 0, c.as<sOL_TunerProperties>());
         }},
        {"OL_VTTunerInit", 0, true, Nothing,
         [](Caller&) { return OL_VTTunerInit(TestSession(), 0); }},
        {"OL_VTSetTuner", 0, true, Nothing,
         [](Caller&) { return OL_VTSetTuner(TestSession(), 0, kTuning); }},
        {"OL_VTSetTunerFi", 0, true, Nothing,
         [](Caller&) { return OL_VTSetTunerFi(TestSession(), 0, kTuning); }},
        {"OL_VTGetTunerStatus", 0, false, Nothing,
         [](Caller& c) { return OL_VTGetTunerStatus(TestSession(), 0, c.as<sOL_TunerStatus>()); }},
        {"OL_VTGetSignalLevelAndQuality", 0, false, Nothing,
         [](Caller& c) {
             return OL_VTGetSignalLevelAndQuality(
                 TestSession(), 0, reinterpret_cast<int*>(c.word.data()), c.byte1.data());
         }},
        {"OL_VTSetLnb22Khz", 0, true, Nothing,
         [](Caller&) { return OL_VTSetLnb22Khz(TestSession(), 0, 1); }},
        {"OL_VTSetLnbFrequency", 0, true, Nothing,
         [](Caller&) { return OL_VTSetLnbFrequency(TestSession(), 0, 9750, 10600, 11700); }},
        {"OL_VTGetDiseqcType", 0, false, Nothing,
         [](Caller& c) { return OL_VTGetDiseqcType(TestSession(), 0, c.byte1.data()); }},
        {"OL_VTExtDiseqcCommand", 0, true, DiseqcCapacity4, Diseqc},
        {"OL_VTReadNvram", 0, false, Nothing,
         [](Caller& c) {
             return OL_VTReadNvram(TestSession(), 0, 0, 16, c.data.data(), c.byte1.data());
         }},
        {"OL_VTWriteNvram", 0, true, Nothing,
         [](Caller&) {
             unsigned char bytes[] = {0xAA, 0xBB};
             return OL_VTWriteNvram(TestSession(), 1, 2, 2, bytes);
         }},
        {"OL_VTGetFilterNumber", 0, false, Nothing,
         [](Caller& c) { return OL_VTGetFilterNumber(TestSession(), c.byte1.data()); }},
        {"OL_VTGetOrlemIntelligentProperties", 0, false, Nothing,
         [](Caller& c) {
             return OL_VTGetOrlemIntelligentProperties(TestSession(),
                                                       c.as<sOL_IntelligentProperties>());
         }},
        {"OL_VTGetFilterProperties", 0, false, Nothing,
         [](Caller& c) {
             return OL_VTGetFilterProperties(TestSession(), 0, c.as<sOL_FilterProperties>());
         }},
        {"OL_VTAllocFilter", 0, true, Nothing,
         [](Caller& c) {
             unsigned char a[] = {0x47, 0x00}, b[] = {0xFF, 0xFF};
             sOL_AutoDescramblerParam descrambling{1};
             // Three outputs are at stake: the filter handle in the word and one byte each in
             // byte1 and byte2. The row says unchanged, so a failed allocation must store none of
             // them.
             return OL_VTAllocFilter(TestSession(), c.count(), 1, 2, 0x100, 2, a, b, nullptr,
                                     nullptr, 0, 0, 4, nullptr, c.byte1.data(), &descrambling,
                                     c.byte2.data());
         }},
        {"OL_VTFreeFilter", 0, true, Nothing,
         [](Caller&) { return OL_VTFreeFilter(TestSession(), 0x1234); }},
        {"OL_VTModifyFilterParam", 0, true, Nothing,
         [](Caller&) {
             unsigned char a[] = {0x47}, b[] = {0xFF};
             return OL_VTModifyFilterParam(TestSession(), 0x1234, 1, a, b, nullptr, nullptr);
         }},
        {"OL_VTStartStopFilter", 0, true, Nothing,
         [](Caller&) { return OL_VTStartStopFilter(TestSession(), 0x1234, 1); }},
        {"OL_VTExtendTransportPipe", 0, true, Nothing,
         [](Caller& c) {
             return OL_VTExtendTransportPipe(TestSession(), 0x1234, 0x100, 1, 2, nullptr,
                                             c.byte1.data(), nullptr, c.byte2.data());
         }},
        {"OL_VTReadStream", 0, false, Nothing,
         [](Caller& c) {
             return OL_VTReadStream(TestSession(), 0x1234, c.data.data(), 188, c.count(), nullptr);
         }},
        {"OL_VTPrivateGetBlockManagerState", 0, false, Nothing,
         [](Caller& c) {
             return OL_VTPrivateGetBlockManagerState(TestSession(), c.data.data(), 64, c.count());
         }},
        {"OL_VTSetProfileFilter", 0, true, Nothing,
         [](Caller&) {
             unsigned char data[] = {1, 2, 3};
             return OL_VTSetProfileFilter(TestSession(), 1, 2, 3,
                                          sOL_ProfileFilterParam{4, 3, data});
         }},
        {"OL_VTStartStopProfileFilter", 0, true, Nothing,
         [](Caller&) { return OL_VTStartStopProfileFilter(TestSession(), 7, 2); }},
        {"OL_VTSetAutoDescrambler", 0, true, Nothing,
         [](Caller&) {
             return OL_VTSetAutoDescrambler(TestSession(), 1, 2, sOL_AutoDescramblerParam{3});
         }},
        {"OL_VTGetDescramblerNumber", 0, false, Nothing,
         [](Caller& c) { return OL_VTGetDescramblerNumber(TestSession(), c.byte1.data()); }},
        {"OL_VTGetDescramblerProperties", 0, false, Nothing,
         [](Caller& c) {
             return OL_VTGetDescramblerProperties(TestSession(), 0,
                                                  c.as<sOL_DescramblerProperties>());
         }},
        {"OL_VTAllocDescrambler", 0, false, Nothing,
         [](Caller& c) {
             return OL_VTAllocDescrambler(TestSession(), 1, 2, 3, 0x100, c.byte1.data());
         }},
        {"OL_VTFreeDescrambler", 0, true, Nothing,
         [](Caller&) { return OL_VTFreeDescrambler(TestSession(), 0); }},
        {"OL_VTSetDescramblerKeyword", 0, true, Nothing,
         [](Caller&) {
             // The fourth byte is the sum of the first three and the eighth the sum of the three
             // before it: 1 + 2 + 3 = 6 and 4 + 5 + 6 = 15.
             unsigned char keyword[8] = {1, 2, 3, 6, 4, 5, 6, 15};
             return OL_VTSetDescramblerKeyword(TestSession(), 0, keyword, 8, 0);
         }},
        {"OL_LockSmartCardAccess", 0, true, Nothing,
         [](Caller&) { return OL_LockSmartCardAccess(TestSession(), 0); }},
        {"OL_UnlockSmartCardAccess", 0, true, Nothing,
         [](Caller&) { return OL_UnlockSmartCardAccess(TestSession(), 0); }},
        {"OL_GetSmartCardPosition", 0, false, Nothing,
         [](Caller& c) {
             return OL_GetSmartCardPosition(TestSession(), 0,
                                            reinterpret_cast<int*>(c.word.data()));
         }},
        {"OL_CardTracking", 0, true, Nothing,
         [](Caller&) { return OL_CardTracking(TestSession(), 0, nullptr); }},
        {"OL_VTGetSmartCardReaderParameters", 0, true, Nothing, ReadParameters},
        {"OL_SetSmartCardReaderParameters", 0, true,
         [](Caller& c) { std::memset(c.record.data(), 1, sizeof(sOL_SmartCardReaderParameters)); },
         [](Caller& c) {
             // The refused lock ends the call before any write, so the record must come back as it
             // was passed in. That differs from the row in Answers where the reader's reply lacks
             // its status: there the call returns 1 and puts the held value into the record.
             return OL_SetSmartCardReaderParameters(TestSession(), 0,
                                                    c.as<sOL_SmartCardReaderParameters>());
         }},
        {"OL_VTSmartCardPowerON", 0, true, Nothing, PowerOn},
        {"OL_VTSmartCardPowerOFF", 0, true, Nothing,
         [](Caller&) { return OL_VTSmartCardPowerOFF(TestSession(), 0); }},
        {"OL_SmartCardPPS", 0, true, Nothing,
         [](Caller&) {
             unsigned char pps[] = {0, 0x11, 0};
             return OL_SmartCardPPS(TestSession(), 0, pps, 3);
         }},
        {"OL_VTSendSmartCardCommand", 0, true, Nothing, CardCommand},
        {"OL_FwInterface_ReadRegister", 0, false,
         [](Caller& c) {
             std::memcpy(c.record.data(), Hex("01 10 00").data(), 3);
             c.data.data()[0] = 1;
         },
         [](Caller& c) {
             return OL_FwInterface_ReadRegister(
                 TestSession(), c.as<_sOL_SPL_READ_REGISTER_HDREQ>(),
                 reinterpret_cast<_sOL_SPL_READ_REGISTER_HDRES*>(c.data.data()));
         }},
        {"OL_FwInterface_WriteRegister", 0, true,
         [](Caller& c) { std::memcpy(c.record.data(), Hex("01 10 00 20 30").data(), 5); },
         [](Caller& c) {
             return OL_FwInterface_WriteRegister(TestSession(),
                                                 c.as<_sOL_SPL_WRITE_REGISTER_HDREQ>());
         }},
        {"OL_FwInterface_GetProtocolVersion", 0, false, Nothing,
         [](Caller& c) {
             return OL_FwInterface_GetProtocolVersion(TestSession(),
                                                      c.as<_sOL_SPL_GET_PROTOCOL_VERSION_HDRES>());
         }},
        {"OL_FwInterface_I2C_Read", 0, false,
         [](Caller& c) { std::memcpy(c.record.data(), Hex("01 A1 00 10 08").data(), 5); },
         [](Caller& c) {
             return OL_FwInterface_I2C_Read(
                 TestSession(), c.as<_sOL_SPL_I2CREAD_HDREQ>(),
                 reinterpret_cast<_sOL_SPL_I2CREAD_HDRES*>(c.data.data()), 9, c.count());
         }},
        {"OL_FwInterface_I2C_Write", 0, true,
         [](Caller& c) { std::memcpy(c.record.data(), Hex("01 A0 00 10 01 55").data(), 6); },
         [](Caller& c) {
             // The size covers the whole request: one count byte, four bytes describing the entry
             // and one data byte, 6 in all.
             return OL_FwInterface_I2C_Write(TestSession(), c.as<_sOL_SPL_I2CWRITE_HDREQ>(), 6);
         }},
        {"OL_WriteI2c", OL_STATUS_TRANSFER_FAILED, true,
         [](Caller& c) {
             unsigned char data[] = {0x11, 0x22};
             c.writeList = OL_PushWriteI2cAlloc(1);
             OL_PushWriteI2cAccess(c.writeList, OL_FWIF_I2CWRITE{0xA0, 0, 0x10, 2, data}, 1);
         },
         [](Caller& c) { return OL_WriteI2c(TestSession(), c.writeList); }},
        {"OL_ReadI2c", OL_STATUS_TRANSFER_FAILED, true, ReadList, ReadI2c},
    };
    return operations;
}

// Results of OL_SendCommandToDevice other than 0: the device manager did not carry the command
// out, whatever it wrote into the output block and the byte count. The smart-card operations
// that take the access lock first end at the refused lock here; their reader exchange meets
// these results in ReaderExchangeResultsOtherThanZeroAreFailure.
TEST_F(HostileBackendTest, AnyNonZeroDeviceResultIsFailure) {
    // Each value defeats a careless test for failure. A comparison with 1 misses 2, a test for
    // greater than zero misses -1 and INT_MIN, and 0x100 has a low byte of 0, so it would pass for
    // success if the result were cut to a byte.
    for (int result : {1, 2, -1, 0x100, INT_MAX, INT_MIN}) {
        for (const Operation& op : Operations()) {
            SCOPED_TRACE(std::string(op.name) + ", device result " + std::to_string(result));
            OLDM_TestReset();
            olv::ResetSmartCardState();
            Reply answer;
            answer.result = result;
            answer.bytes = Bytes(300, 0x01); // a plausible answer, to tempt a copy
            answer.count = 300;
            // As the default reply it answers every command of the call, the access lock included.
            SetDefaultReply(answer);
            Caller caller;
            op.prepare(caller);
            // Taken after prepare, which may fill the record, and before the call, so that only
            // the call's own writes count as changes.
            const std::vector<Bytes> before = caller.memory();
            EXPECT_EQ(op.call(caller), op.failure);
            EXPECT_TRUE(caller.guardsIntact());
            // Power-on and the card command can be unchanged here because the refused lock stops
            // them before they store a count. Once the lock is granted and the exchange fails,
            // both do set the word, which the FailedExchanges rows check.
            if (op.unchanged) {
                EXPECT_EQ(caller.memory(), before);
            }
            // Without this, an operation that rejected its arguments and sent nothing would give
            // the same failure result and pass unnoticed.
            EXPECT_FALSE(Commands().empty());
        }
    }
}

// A smart-card operation whose access lock is granted and whose reader exchange then gets a
// failing result, with a well-formed reader answer (as if carried out) and its byte count.
struct FailedExchange {
    const char* name;
    // Compared with the first exchange only. The power-on row sends a second one, its power-down,
    // which the row's own check looks at.
    const char* message; // the reader message of the exchange
    const char* answer;
    // The complete sequence in order, so a missing command and an extra one both fail the row.
    std::vector<uint32_t> codes; // every command sent
    std::function<void(Caller&)> prepare;
    std::function<long(Caller&)> call;
    // What the caller holds afterwards, given its memory before the call.
    std::function<void(Caller&, const std::vector<Bytes>&)> check;
};

// The caller's memory apart from its 32-bit result (the last part), which some failures set.
std::vector<Bytes> ApartFromWord(std::vector<Bytes> memory) {
    // Relies on Caller::memory() listing the word last. A block added after it there would make
    // this drop the wrong one.
    memory.pop_back();
    return memory;
}

// A byte copy of the whole cache, so two moments can be compared without naming its fields, and a
// later change to the cache cannot alter the copy.
Bytes ParameterCache() {
    Bytes bytes(sizeof olv::sParameterCache);
    std::memcpy(bytes.data(), &olv::sParameterCache, bytes.size());
    return bytes;
}

// The strictest check: even the 32-bit result must be as it was, so it suits only operations that
// store no count on failure.
void Unchanged(Caller& c, const std::vector<Bytes>& before) {
    EXPECT_EQ(c.memory(), before);
}

long WriteParameters(Caller& c) {
    return OL_SetSmartCardReaderParameters(TestSession(), 0, c.as<sOL_SmartCardReaderParameters>());
}

// Each answer is one the reader could give on success, so nothing but the device result tells the
// library to refuse it. An operation that looked at the answer first would be caught by its row.
const std::vector<FailedExchange>& FailedExchanges() {
    static const std::vector<FailedExchange> rows = {
        {"power-on",
         "10 00 01 00",
         "10 00 00 04 DC 40 28 0A",
         // The refused power-on powers the card down.
         {kLockCode, kExchangeCode, kLockCode, kExchangeCode},
         [](Caller&) { olv::bAtrValid = 1; },
         PowerOn,
         [](Caller& c, const std::vector<Bytes>& before) {
             // The exchange's byte count is handed on; no answer-to-reset reaches the buffer
             // and the last accepted one is forgotten.
             EXPECT_EQ(*c.count(), 8u);
             // The word is left out because it now holds 8, the full length of the reader's answer
             // with its four header bytes, and not an answer-to-reset length of 4.
             EXPECT_EQ(ApartFromWord(c.memory()), ApartFromWord(before));
             // The row sets this flag to 1 beforehand, so finding 0 proves that the failed
             // power-on cleared it.
             EXPECT_EQ(olv::bAtrValid, 0);
             EXPECT_TRUE(PoweredDown(Commands()));
         }},
        {"card command",
         "30 00 05 00 A4 04 00 00",
         "30 00 00 02 90 00",
         {kLockCode, kExchangeCode},
         Nothing,
         CardCommand,
         [](Caller& c, const std::vector<Bytes>& before) {
             // No card answer, and its length 0.
             EXPECT_EQ(*c.count(), 0u);
             EXPECT_EQ(ApartFromWord(c.memory()), ApartFromWord(before));
         }},
        {"parameter read",
         "80 00 02",
         "80 00 00 02 01 74",
         {kLockCode, kExchangeCode},
         Nothing,
         ReadParameters,
         Unchanged},
        {"parameter write",
         "94 00 02 00 05",
         "94 00 00 00",
         {kLockCode, kExchangeCode},
         [](Caller& c) {
             // The message 94 00 02 00 05 carries the value in two bytes, high byte first. As only
             // param4 differs from zero, this is the single write sent.
             std::memset(c.record.data(), 0, sizeof(sOL_SmartCardReaderParameters));
             c.as<sOL_SmartCardReaderParameters>()->param4 = 5;
         },
         WriteParameters,
         // The record keeps the value asked for; the parameter cache does not take it.
         Unchanged},
        {"power-off",
         "40 00 01 00",
         "40 00 00 00",
         {kLockCode, kExchangeCode},
         Nothing,
         [](Caller&) { return OL_VTSmartCardPowerOFF(TestSession(), 0); },
         Unchanged},
        {"protocol selection",
         "20 00 05 00 11 00 00 00",
         "20 00 00 00",
         {kLockCode, kExchangeCode},
         Nothing,
         [](Caller&) {
             // The three bytes are sent in a field of five, filled up with zeros: 20, the length
             // 00 05, then 00 11 00 00 00.
             unsigned char pps[] = {0x00, 0x11, 0x00};
             return OL_SmartCardPPS(TestSession(), 0, pps, sizeof pps);
         },
         Unchanged},
    };
    return rows;
}

TEST_F(HostileBackendTest, ReaderExchangeResultsOtherThanZeroAreFailure) {
    for (int result : {1, 2, -1, 0x100, INT_MAX, INT_MIN}) {
        for (const FailedExchange& row : FailedExchanges()) {
            SCOPED_TRACE(std::string(row.name) + ", exchange result " + std::to_string(result));
            OLDM_TestReset();
            olv::ResetSmartCardState();
            SetDefaultReply(Granted()); // a power-down after the exchange is carried out
            // Queued replies are used up in order, so the lock's must go in before the exchange's.
            // The other way round the lock would be refused and no exchange would be sent.
            QueueReply(Granted());      // the access lock
            Reply exchange = Answer(row.answer);
            // Only the result is changed; the bytes and their count stay those of a successful
            // answer.
            exchange.result = result;
            QueueReply(exchange);
            Caller caller;
            row.prepare(caller);
            const std::vector<Bytes> before = caller.memory();
            // Taken after the state reset and prepare, so any difference later comes from the call
            // itself.
            const Bytes cache = ParameterCache();

            EXPECT_EQ(row.call(caller), 0);
            EXPECT_TRUE(caller.guardsIntact());
            EXPECT_EQ(Codes(), row.codes);
            // The next line reads the first element, so an empty list has to end the test here.
            ASSERT_FALSE(Exchanges().empty());
            EXPECT_EQ(MessageOf(Exchanges()[0]), row.message);
            // A failed exchange is no value read or accepted.
            EXPECT_EQ(ParameterCache(), cache);
            row.check(caller, before);
        }
    }
}

} // namespace
} // namespace olvtest
