// Reader parameters: the read and write messages, the cache and the write-only-what-changed
// rule.
#include "smartcard/internal.h"
#include "smartcard_test.h"

namespace olvtest {
namespace {

// Exercises reading and writing of the reader parameters together with olv::sParameterCache, the
// state both directions share. A read sends one request per exchanged parameter and stores each
// value in the caller's record and in the cache as it arrives. A write compares the record with
// the cache and sends just the differing parameters. A value the reader refuses is put back from
// the cache while the write carries on; a failed exchange ends the call with 0. Sending param0
// also marks the cached param9 as unknown, 0xFFFF, which decides whether param9 follows.
class ParametersTest : public LibraryTest {};

// Four zero bytes, so the status byte reads as accepted; the test that uses it makes the command
// itself fail, to show that the failure outweighs the bytes.
const char* const kAccepted = "00 00 00 00";

// The same answer serves for each message, although its first byte matches only the write of
// param0: acceptance hangs on the second byte, the status, not on the echoed code.
std::vector<std::string> Accepted(size_t n) {
    return std::vector<std::string>(n, "90 00 00 00");
}

TEST_F(ParametersTest, ReadAsksForAllNineInOrderAndStoresThemInRecordAndCache) {
    // Each answer is code, status, two-byte length and then the value, big-endian. The order is
    // param0, 4, 5, 2, 3, 7, 8, 9, 10, not the order of the numbers.
    ScriptAfterLock({"80 00 00 02 01 74", "84 00 00 02 12 34", "85 00 00 02 FF FE",
                     "82 00 00 04 00 00 25 80", "83 00 00 04 FF FF FF FE", "87 00 00 01 05",
                     "88 00 00 01 88", "89 00 00 02 00 09", "8A 00 00 01 0A"});
    sOL_SmartCardReaderParameters record{};
    // Marks in the two members that have no message, to show that a read leaves them as the caller
    // set them.
    record.param1 = 0xAAAA;
    record.param6 = 0xBB;
    EXPECT_EQ(OL_VTGetSmartCardReaderParameters(TestSession(), 0, &record), 1);
    EXPECT_EQ(Messages(),
              (std::vector<std::string>{"80 00 02", "84 00 02", "85 00 02", "82 00 04", "83 00 04",
                                        "87 00 01", "88 00 01", "89 00 02", "8A 00 01"}));
    // Four header bytes and the widest value, four bytes; narrower parameters ask for the same
    // size.
    for (const Command& c : Exchanges())
        EXPECT_EQ(c.outLength, 8u);
    // 01 74 is 1 * 256 + 116 = 372.
    EXPECT_EQ(record.param0, 372);
    EXPECT_EQ(record.param4, 0x1234);
    EXPECT_EQ(record.param5, 0xFFFE);
    EXPECT_EQ(record.param2, 9600);
    // FF FF FF FE is taken as a signed 32-bit value.
    EXPECT_EQ(record.param3, -2);
    EXPECT_EQ(record.param7, 5);
    EXPECT_EQ(record.param8, 0x88);
    EXPECT_EQ(record.param9, 9);
    EXPECT_EQ(record.param10, 10);
    EXPECT_EQ(record.param1, 0xAAAA); // not exchanged
    EXPECT_EQ(record.param6, 0xBB);
    sOL_SmartCardReaderParameters cached = record;
    // The cache does not pick up the caller's marks: what was never exchanged stays 0 there.
    cached.param1 = 0;
    cached.param6 = 0;
    EXPECT_EQ(std::memcmp(&olv::sParameterCache, &cached, sizeof cached), 0);
}

TEST_F(ParametersTest, ReadTakesTheValueWhateverTheHeaderSays) {
    // Code 00, status 07 and length 0 all disagree with the request, yet the two bytes behind the
    // header are stored.
    ScriptAfterLock({"00 07 00 00 01 74"});
    // The result 0 below comes from this failing second exchange, not from the odd header of the
    // first.
    QueueReply(1);
    sOL_SmartCardReaderParameters record{};
    EXPECT_EQ(OL_VTGetSmartCardReaderParameters(TestSession(), 0, &record), 0);
    EXPECT_EQ(record.param0, 372);
}

TEST_F(ParametersTest, AFailedReadKeepsWhatWasReadAndSendsNoMore) {
    ScriptAfterLock({"80 00 00 02 01 74", "84 00 00 02 00 04"});
    // The bytes form a good answer with value 5, but the command fails, so they must not reach the
    // record or the cache.
    QueueReply(1, "85 00 00 02 00 05");
    sOL_SmartCardReaderParameters record{};
    EXPECT_EQ(OL_VTGetSmartCardReaderParameters(TestSession(), 0, &record), 0);
    // param0, param4 and the failing param5; the remaining six requests are not sent.
    EXPECT_EQ(Exchanges().size(), 3u);
    EXPECT_EQ(record.param0, 372);
    EXPECT_EQ(record.param4, 4);
    EXPECT_EQ(record.param5, 0);
    EXPECT_EQ(olv::sParameterCache.param4, 4);
    EXPECT_EQ(olv::sParameterCache.param5, 0);
}

TEST_F(ParametersTest, AReadAnswerShorterThanItsValueFailsTheRead) {
    struct Case {
        const char* name;
        // The value needs a count of four header bytes plus its own width. The param2 answer
        // therefore needs 8, and a count of 6 fails even though the reply text holds all eight
        // bytes.
        Reply reply;
    };
    const Case cases[] = {
        {"value cut short", ReplyWithCount("82 00 00 04 00 00 25 80", 6)},
        {"header only", ReplyWithCount("82 00 00 04", 4)},
        {"nothing delivered", ReplyWithCount("", 0)},
    };
    for (const Case& c : cases) {
        OLDM_TestReset();
        olv::ResetSmartCardState();
        // Distinct old values in cache and record show that a short answer overwrites neither of
        // them.
        olv::sParameterCache.param2 = 1234;
        // Good answers for the three parameters asked before param2, so the short reply lands on
        // the fourth request.
        ScriptAfterLock({"80 00 00 02 01 74", "84 00 00 02 00 04", "85 00 00 02 00 05"});
        QueueReply(c.reply);
        sOL_SmartCardReaderParameters record{};
        record.param2 = 77;
        EXPECT_EQ(OL_VTGetSmartCardReaderParameters(TestSession(), 0, &record), 0) << c.name;
        EXPECT_EQ(record.param2, 77) << c.name;
        EXPECT_EQ(olv::sParameterCache.param2, 1234) << c.name;
        // The short answer ends the read just as a failed exchange does; param3 is not asked for.
        EXPECT_EQ(Exchanges().size(), 4u) << c.name;
    }
}

TEST_F(ParametersTest, EachWriteMessageCarriesTheValueBigEndianInItsWidth) {
    using P = sOL_SmartCardReaderParameters;
    struct Case {
        // Changes one member of a record that otherwise equals the cache, so exactly one message
        // is expected.
        void (*set)(P&);
        const char* message;
    };
    const Case cases[] = {
        {[](P& p) { p.param0 = 372; }, "90 00 02 01 74"},
        {[](P& p) { p.param4 = 0xABCD; }, "94 00 02 AB CD"},
        {[](P& p) { p.param5 = 1; }, "95 00 02 00 01"},
        {[](P& p) { p.param2 = 9600; }, "92 00 04 00 00 25 80"},
        {[](P& p) { p.param3 = -2; }, "93 00 04 FF FF FF FE"},
        {[](P& p) { p.param7 = 0x17; }, "97 00 01 17"},
        {[](P& p) { p.param8 = 0x18; }, "98 00 01 18"},
        {[](P& p) { p.param9 = 0x1234; }, "99 00 02 12 34"},
        {[](P& p) { p.param10 = 0x1A; }, "9A 00 01 1A"},
    };
    for (const Case& c : cases) {
        OLDM_TestReset();
        olv::ResetSmartCardState();
        // One acceptance is enough for each case; its code byte 90 is accepted for the other
        // messages too.
        ScriptAfterLock({"90 00 00 00"});
        P record{};
        record.param9 = 0xFFFF; // keeps parameter 0's write alone
        olv::sParameterCache.param9 = 0xFFFF;
        // Has to come after the param9 preset, because the param9 case replaces that 0xFFFF with
        // its own value.
        c.set(record);
        record.param1 = 0x1111; // never exchanged
        record.param6 = 0x66;
        EXPECT_EQ(OL_SetSmartCardReaderParameters(TestSession(), 0, &record), 1) << c.message;
        EXPECT_EQ(Messages(), std::vector<std::string>{c.message});
        EXPECT_EQ(Exchanges().at(0).outLength, 8u);
        // The cache keeps 0 for the two members that are not exchanged, so they are cleared before
        // the whole records are compared.
        record.param1 = 0;
        record.param6 = 0;
        EXPECT_EQ(std::memcmp(&olv::sParameterCache, &record, sizeof record), 0) << c.message;
    }
}

TEST_F(ParametersTest, ARecordEqualToTheCacheSendsOnlyTheLock) {
    sOL_SmartCardReaderParameters record{}; // equal to the cache of a freshly loaded module
    EXPECT_EQ(OL_SetSmartCardReaderParameters(TestSession(), 0, &record), 1);
    EXPECT_EQ(Codes(), std::vector<uint32_t>{kLockCode});

    OLDM_TestReset();
    record.param3 = 3;
    record.param10 = 10;
    // Sets the cache directly, so that non-zero values are also seen to count as unchanged.
    olv::sParameterCache = record;
    record.param1 = 1; // not exchanged: no difference that counts
    record.param6 = 6;
    EXPECT_EQ(OL_SetSmartCardReaderParameters(TestSession(), 0, &record), 1);
    EXPECT_EQ(Codes(), std::vector<uint32_t>{kLockCode});
}

TEST_F(ParametersTest, WritingParameterZeroWritesParameterNineAfterIt) {
    // The cache already holds param9 0x1234; sending param0 makes it unknown, so it is written
    // again with the record's value.
    olv::sParameterCache.param9 = 0x1234;
    sOL_SmartCardReaderParameters record{};
    record.param0 = 372;
    record.param9 = 0x1234;
    ScriptAfterLock(Accepted(2));
    EXPECT_EQ(OL_SetSmartCardReaderParameters(TestSession(), 0, &record), 1);
    EXPECT_EQ(Messages(), (std::vector<std::string>{"90 00 02 01 74", "99 00 02 12 34"}));
    EXPECT_EQ(olv::sParameterCache.param0, 372);
    EXPECT_EQ(olv::sParameterCache.param9, 0x1234);
}

TEST_F(ParametersTest, WithParameterNineAtFFFFOnlyParameterZeroIsWritten) {
    sOL_SmartCardReaderParameters record{};
    record.param0 = 372;
    // Sending param0 sets the cached param9 to 0xFFFF. The record then holds the same value, finds
    // no difference, and no second message follows.
    record.param9 = 0xFFFF;
    // A second acceptance is queued, so a mistaken write of param9 would succeed and show in the
    // message list.
    ScriptAfterLock(Accepted(2));
    EXPECT_EQ(OL_SetSmartCardReaderParameters(TestSession(), 0, &record), 1);
    EXPECT_EQ(Messages(), std::vector<std::string>{"90 00 02 01 74"});
    EXPECT_EQ(olv::sParameterCache.param9, 0xFFFF);
}

TEST_F(ParametersTest, ARefusedValueIsPutBackAndTheWriteGoesOn) {
    olv::sParameterCache.param4 = 44;
    sOL_SmartCardReaderParameters record = olv::sParameterCache;
    record.param4 = 4000;
    record.param5 = 5;
    record.param10 = 10;
    // Status 03 refuses param4; the two later parameters are accepted.
    ScriptAfterLock({"94 03 00 00", "95 00 00 00", "9A 00 00 00"});
    // A refused value does not make the call fail. The caller learns of it from the record, where
    // 4000 has become 44 again.
    EXPECT_EQ(OL_SetSmartCardReaderParameters(TestSession(), 0, &record), 1);
    EXPECT_EQ(Messages(),
              (std::vector<std::string>{"94 00 02 0F A0", "95 00 02 00 05", "9A 00 01 0A"}));
    EXPECT_EQ(record.param4, 44);
    EXPECT_EQ(olv::sParameterCache.param4, 44);
    EXPECT_EQ(olv::sParameterCache.param5, 5);
    EXPECT_EQ(olv::sParameterCache.param10, 10);
}

TEST_F(ParametersTest, ARefusedParameterZeroLeavesParameterNineToBeWritten) {
    sOL_SmartCardReaderParameters record{};
    record.param0 = 372;
    record.param9 = 9;
    // Both writes are refused. The cached param9 became unknown when param0 was sent, so the
    // refusal of param0 does not stop the second message.
    ScriptAfterLock({"90 01 00 00", "99 02 00 00"});
    EXPECT_EQ(OL_SetSmartCardReaderParameters(TestSession(), 0, &record), 1);
    EXPECT_EQ(Messages(), (std::vector<std::string>{"90 00 02 01 74", "99 00 02 00 09"}));
    // Put back from the cache, which still holds its initial 0.
    EXPECT_EQ(record.param0, 0);
    EXPECT_EQ(record.param9, 0xFFFF); // what the library last knew: unknown
}

TEST_F(ParametersTest, AnAnswerWithoutStatusIsNotTakenAsAcceptance) {
    sOL_SmartCardReaderParameters record{};
    record.param7 = 7;
    QueueReply(0);
    // Only the code byte counts as delivered, so there is no status to go by and the value is
    // treated as refused: the call returns 1 and the record gets the cached 0 back.
    QueueReply(ReplyWithCount("97", 1));
    EXPECT_EQ(OL_SetSmartCardReaderParameters(TestSession(), 0, &record), 1);
    EXPECT_EQ(record.param7, 0);
    EXPECT_EQ(olv::sParameterCache.param7, 0);
}

TEST_F(ParametersTest, AFailingThirdMessageEndsTheWriteKeepingTheFirstTwo) {
    sOL_SmartCardReaderParameters record{};
    record.param4 = 4;
    record.param5 = 5;
    record.param2 = 2;
    record.param3 = 3;
    ScriptAfterLock(Accepted(2));
    // The third message, for param2, fails as a command in spite of its accepting bytes.
    QueueReply(1, kAccepted);
    EXPECT_EQ(OL_SetSmartCardReaderParameters(TestSession(), 0, &record), 0);
    EXPECT_EQ(Messages(), (std::vector<std::string>{"94 00 02 00 04", "95 00 02 00 05",
                                                    "92 00 04 00 00 00 02"}));
    EXPECT_EQ(olv::sParameterCache.param4, 4);
    EXPECT_EQ(olv::sParameterCache.param5, 5);
    EXPECT_EQ(olv::sParameterCache.param2, 0);
    // param3 comes after param2 in the sending order and was therefore never tried.
    EXPECT_EQ(olv::sParameterCache.param3, 0);
    // Unlike a refusal, a failed exchange does not put the cached value back into the record.
    EXPECT_EQ(record.param2, 2); // left as the caller asked
}

TEST_F(ParametersTest, AFailedParameterZeroMessageLeavesParameterNineUnknown) {
    // Cache and record agree on param9, so only the sending of param0 can change what is known
    // about it.
    olv::sParameterCache.param9 = 9;
    sOL_SmartCardReaderParameters record{};
    record.param0 = 1;
    record.param9 = 9;
    QueueReply(0);
    QueueReply(1);
    EXPECT_EQ(OL_SetSmartCardReaderParameters(TestSession(), 0, &record), 0);
    EXPECT_EQ(Messages(), std::vector<std::string>{"90 00 02 00 01"});
    // The cache is marked unknown even though the exchange failed. A later write with param9 = 9
    // therefore differs from the cache and sends it again.
    EXPECT_EQ(olv::sParameterCache.param9, 0xFFFF);
    EXPECT_EQ(olv::sParameterCache.param0, 0);
}

TEST_F(ParametersTest, AReadRefreshesTheCacheThatTheNextWriteComparesWith) {
    ScriptAfterLock({"80 00 00 02 00 01", "84 00 00 02 00 00", "85 00 00 02 00 00",
                     "82 00 00 04 00 00 00 00", "83 00 00 04 00 00 00 00", "87 00 00 01 00",
                     "88 00 00 01 00", "89 00 00 02 00 00", "8A 00 00 01 00"});
    sOL_SmartCardReaderParameters record{};
    ASSERT_EQ(OL_VTGetSmartCardReaderParameters(TestSession(), 0, &record), 1);
    // Clears the recorded commands but leaves the parameter cache, which the next write depends
    // on.
    OLDM_TestReset();
    // Without the refreshed cache this 0 would equal the initial 0 and nothing would be sent.
    // param9 follows although it is 0 on both sides, because sending param0 makes it unknown.
    record.param0 = 0; // differs from the read value 1
    ScriptAfterLock(Accepted(2));
    EXPECT_EQ(OL_SetSmartCardReaderParameters(TestSession(), 0, &record), 1);
    EXPECT_EQ(Messages(), (std::vector<std::string>{"90 00 02 00 00", "99 00 02 00 00"}));
}

} // namespace
} // namespace olvtest
