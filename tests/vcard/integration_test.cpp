// Application sequences through the library's public API on the virtual card, opened through
// the default device table: tuning, the smart card, NVRAM across processes, the firmware
// interface, and malformed commands.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "OLOverlapped.h"
#include "OLVantraApi.h"
#include "vcard/vcard_test.h"

namespace vctest {
namespace {

// Plays an application's part: the OL_ calls go through the public API, while the OLVC_ calls
// change the virtual card from outside, by swapping its answer-to-reset, scripting an answer or
// pulling it out. Fixture tests share one open session per test and begin with the card in
// position but not powered, so a test that talks to the card powers it on first. Output variables
// often start at a value the call should not leave, so that an untouched output shows. The NVRAM
// test instead runs a second test of this program as a child process, and the two meet only in the
// NVRAM file named by an environment variable.
Bytes Of(const unsigned char* bytes, size_t length) {
    return Bytes(bytes, bytes + length);
}

// A session on interface 0, closed with the object.
class ApiSession {
  public:
    // GoogleTest's fatal assertions cannot be used in constructors, so a failed open is recorded
    // and the test runs on.
    ApiSession() { EXPECT_EQ(OL_VTOpenInterfaceSession(0, &handle_), 1); }
    ~ApiSession() { Close(); }
    // A copy would close the same handle a second time.
    ApiSession(const ApiSession&) = delete;
    ApiSession& operator=(const ApiSession&) = delete;
    void* get() const { return handle_; }
    void Close() {
        // Makes a second call harmless: a test may close early, and the destructor then finds a
        // null handle. The handle is cleared even when the close fails, so it is not tried again.
        if (handle_ != nullptr) {
            EXPECT_EQ(OL_VTCloseInterfaceSession(handle_), 1);
        }
        handle_ = nullptr;
    }

  private:
    void* handle_ = nullptr;
};

class VcardApiTest : public VirtualCardTest {
  protected:
    void SetUp() override {
        VirtualCardTest::SetUp();
        unsigned char count = 0;
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on an
        // interface and an inserted card.
        ASSERT_EQ(OL_VTGetInterfaceNumber(&count), 1);
        ASSERT_GE(count, 1);
        // The library remembers the last position it saw; start from a card in position.
        int position = 0;
        ASSERT_EQ(OL_GetSmartCardPosition(session.get(), 0, &position), 1);
        ASSERT_EQ(position, 1);
    }
    // A failed assertion here returns from this helper only; the calling test goes on with the old
    // answer-to-reset.
    void SetAnswerToReset(const std::string& hex) {
        Bytes atr = Hex(hex);
        ASSERT_EQ(OLVC_SetAnswerToReset(atr.data(), static_cast<unsigned>(atr.size())), 0);
    }
    // Powers the card on; returns the power-on result and the converted answer-to-reset.
    unsigned char PowerOn(Bytes* atr = nullptr) {
        unsigned char bytes[33] = {};
        OL_ULONG length = 0;
        unsigned char result = OL_VTSmartCardPowerON(session.get(), 0, 0, bytes, 33, &length);
        // A reported length above the 33-byte buffer gives an empty answer instead of a read past
        // its end, and the caller's comparison then fails.
        if (atr != nullptr) *atr = Of(bytes, length <= 33 ? length : 0);
        return result;
    }
    // Sends a card command; returns the result, the answer in *answer.
    unsigned char CardCommand(const std::string& hex, std::string* answer) {
        Bytes command = Hex(hex);
        unsigned char bytes[259] = {};
        // Starts above the buffer size, so a call that never sets the length yields "(length
        // 65535)" and cannot pass for an empty answer. A refused command is therefore expected to
        // set it to 0.
        OL_ULONG length = 0xFFFF;
        unsigned char result =
            OL_VTSendSmartCardCommand(session.get(), 0, command.data(),
                                      static_cast<OL_ULONG>(command.size()), bytes, 259, &length);
        *answer =
            length <= 259 ? ToHex(Of(bytes, length)) : "(length " + std::to_string(length) + ")";
        return result;
    }

    // Built with the fixture object, so the session is already open when SetUp runs and closes
    // only after TearDown.
    ApiSession session;
};

TEST_F(VcardApiTest, TuneAndLock) {
    unsigned char tuners = 0;
    ASSERT_EQ(OL_VTGetTunerNumber(session.get(), &tuners), 1);
    EXPECT_EQ(tuners, 2);
    sOL_TunerParam param{};
    param.frequency = 11953000; // kHz: the default sky's transponder 2, in the high band
    param.symbolRate = 27500;
    param.polarisation = 1;
    param.fec = 3;
    sOL_TunerStatus status{};
    EXPECT_EQ(OL_VTSetTuner(session.get(), 0, param), 0) << "tuner off";
    ASSERT_EQ(OL_VTTunerSetPower(session.get(), 0, 1), 1);
    ASSERT_EQ(OL_VTTunerInit(session.get(), 0), 1);
    // The 22 kHz tone switches the LNB to its high band, which this transponder needs: 11953000
    // lies above the switch frequency of 11700000 checked below.
    ASSERT_EQ(OL_VTSetLnb22Khz(session.get(), 0, 1), 1);
    ASSERT_EQ(OL_VTSetTuner(session.get(), 0, param), 1);
    ASSERT_EQ(OL_VTGetTunerStatus(session.get(), 0, &status), 1);
    EXPECT_EQ(status.locked, 1);
    EXPECT_EQ(status.flags, 0x0F);
    int level = 0;
    unsigned char quality = 0;
    ASSERT_EQ(OL_VTGetSignalLevelAndQuality(session.get(), 0, &level, &quality), 1);
    EXPECT_GT(level, -450);
    EXPECT_LT(level, -300);
    EXPECT_GE(quality, 70);
    // In millivolts: 13 V selects vertical polarisation and -1 could only be left over from before
    // the call.
    int power = -1;
    ASSERT_EQ(OL_VTTunerGetPower(session.get(), 0, 1, &power), 1);
    EXPECT_EQ(power, 13000) << "vertical";
    sOL_TunerProperties properties{};
    ASSERT_EQ(OL_VTGetTunerAndLnbProperties(session.get(), 0, &properties), 1);
    EXPECT_EQ(properties.minFrequency, 950000u);
    EXPECT_EQ(properties.lnbSwitchFrequency, 11700000u);

    // A DiSEqC switch command, then a request that asks for a reply.
    unsigned char port[] = {0xF3};
    sOL_DiseqcMasterCommand master{{0xE0, 0x10, 0x38}, 1, port};
    // Filled with EE so that the bytes a reply does not reach can be told from those it writes.
    unsigned char reply[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    sOL_DiseqcSlaveCommand slave{0, 4, reply};
    ASSERT_EQ(OL_VTExtDiseqcCommand(session.get(), 0, master, &slave), 1);
    EXPECT_EQ(slave.replyLength, 0);
    unsigned char status_request[] = {0x00};
    // In DiSEqC framing, E0 above asks for no reply and E2 asks for one.
    sOL_DiseqcMasterCommand ask{{0xE2, 0x10, 0x10}, 1, status_request};
    // The length is both input and output: the first call turned 4 into 0, so the room must be
    // given again.
    slave = {0, 4, reply};
    ASSERT_EQ(OL_VTExtDiseqcCommand(session.get(), 0, ask, &slave), 1);
    // E4 is the framing byte of a good reply. It is handed back apart from the data, so the length
    // of 1 counts only the F3 in the buffer.
    EXPECT_EQ(slave.replyByte, 0xE4);
    EXPECT_EQ(slave.replyLength, 1);
    EXPECT_EQ(ToHex(Of(reply, 4)), "F3 EE EE EE");

    ASSERT_EQ(OL_VTTunerSetPower(session.get(), 0, 0), 1);
    ASSERT_EQ(OL_VTGetTunerStatus(session.get(), 0, &status), 1);
    EXPECT_EQ(status.locked, 0);
}

TEST_F(VcardApiTest, DirectAndInverseConventionCardsAndTheirProperties) {
    sOL_SmartCardProperties properties{};
    // 02 announces no interface bytes and two historical ones, so the defaults apply: T=0,
    // reported as protocol 1, with a WI of 10.
    SetAnswerToReset("3B 02 14 50");
    Bytes atr;
    ASSERT_EQ(PowerOn(&atr), 1);
    EXPECT_EQ(ToHex(atr), "3B 02 14 50");
    ASSERT_EQ(OL_VTGetSmartCardProperties(session.get(), 0, &properties), 1);
    EXPECT_EQ(properties.convention, 0);
    EXPECT_EQ(properties.protocol, 1);
    EXPECT_EQ(properties.wi, 10);

    // 3F marks inverse convention. 80 and 81 lead to 31, which announces FE (IFSC 254) and 45 (BWI
    // 4, CWI 5) for T=1, reported as protocol 2. The last byte makes the XOR from 80 onward zero:
    // 80^81^31^FE^45 = 8B.
    SetAnswerToReset("3F 80 81 31 FE 45 8B");
    ASSERT_EQ(PowerOn(&atr), 1);
    EXPECT_EQ(ToHex(atr), "3F 80 81 31 FE 45 8B");
    ASSERT_EQ(OL_VTGetSmartCardProperties(session.get(), 0, &properties), 1);
    EXPECT_EQ(properties.convention, 1);
    EXPECT_EQ(properties.protocol, 2);
    EXPECT_EQ(properties.ifsc, 254);
    EXPECT_EQ(properties.cwi, 5);
    EXPECT_EQ(properties.bwi, 4);

    SetAnswerToReset("3F 80 81 31 FE 45 8A"); // wrong check character
    EXPECT_EQ(PowerOn(), 0);
    // The properties of the card before must not outlive a failed power-on.
    EXPECT_EQ(OL_VTGetSmartCardProperties(session.get(), 0, &properties), 0);

    OLVC_Reset(); // the built-in card: TA1 13
    ASSERT_EQ(PowerOn(&atr), 1);
    EXPECT_EQ(ToHex(atr), "3B 78 13 00 00 4F 4C 56 43 41 52 44 31");
    ASSERT_EQ(OL_VTGetSmartCardProperties(session.get(), 0, &properties), 1);
    EXPECT_EQ(properties.fi, 1);
    EXPECT_EQ(properties.di, 3);
    // The temporary from Hex lives until the whole expression ends, so the pointer is good for the
    // call.
    EXPECT_EQ(OL_SmartCardPPS(session.get(), 0, Hex("00 11 00").data(), 3), 1);
    EXPECT_EQ(OL_VTSmartCardPowerOFF(session.get(), 0), 1);
}

TEST_F(VcardApiTest, CardCommandsAndTheirStatusWords) {
    std::string answer;
    EXPECT_EQ(CardCommand("00 84 00 00 08", &answer), 0x41) << "not powered";
    EXPECT_EQ(answer, "");
    ASSERT_EQ(PowerOn(), 1);
    EXPECT_EQ(CardCommand("00 A4 04 0C 08 F0 4F 4C 56 43 41 52 44", &answer), 1);
    EXPECT_EQ(answer, "90 00");
    EXPECT_EQ(CardCommand("00 B0 00 00 07", &answer), 1);
    EXPECT_EQ(answer, "56 69 72 74 75 61 6C 90 00"); // "Virtual"
    EXPECT_EQ(CardCommand("00 84 00 00 04", &answer), 1);
    // The challenge bytes are not fixed, so only the length is compared: four bytes and the status
    // word.
    EXPECT_EQ(answer.size(), std::string("00 00 00 00 90 00").size());
    // The result tells whether the exchange took place, not whether the card agreed: 6D 00
    // (unknown instruction) and 6E 00 (unknown class) both arrive with result 1.
    EXPECT_EQ(CardCommand("00 C0 00 00 00", &answer), 1);
    EXPECT_EQ(answer, "6D 00");
    EXPECT_EQ(CardCommand("A0 A4 00 00 02 3F 00", &answer), 1);
    EXPECT_EQ(answer, "6E 00");
    // The script matches on the first two bytes, so it answers the longer command sent below.
    Bytes prefix = Hex("80 CA"), scripted = Hex("12 34 90 00");
    ASSERT_EQ(OLVC_ScriptCardAnswer(prefix.data(), 2, scripted.data(), 4), 0);
    EXPECT_EQ(CardCommand("80 CA 00 5A 00", &answer), 1);
    EXPECT_EQ(answer, "12 34 90 00");
    Bytes tooLong(261, 0);
    unsigned char bytes[8];
    OL_ULONG length = 9;
    EXPECT_EQ(OL_VTSendSmartCardCommand(session.get(), 0, tooLong.data(), 261, bytes, 8, &length),
              0);
}

TEST_F(VcardApiTest, ReaderParametersAndARefusedValue) {
    sOL_SmartCardReaderParameters parameters{};
    ASSERT_EQ(OL_VTGetSmartCardReaderParameters(session.get(), 0, &parameters), 1);
    EXPECT_EQ(parameters.param0, 372);
    EXPECT_EQ(parameters.param2, 9600);
    EXPECT_EQ(parameters.param3, 3570000);
    EXPECT_EQ(parameters.param9, 0xFFFF);
    EXPECT_EQ(parameters.param10, 32);
    parameters.param2 = 19200;
    parameters.param8 = 7; // voltage class 7 does not exist
    // The structure is both input and output. The call succeeds although one field is refused, so
    // a caller learns what took effect only by reading the fields back.
    ASSERT_EQ(OL_SetSmartCardReaderParameters(session.get(), 0, &parameters), 1);
    EXPECT_EQ(parameters.param2, 19200);
    EXPECT_EQ(parameters.param8, 1) << "the refused value is set back";
    // A fresh structure shows that the reader holds these values, not just the caller's copy.
    sOL_SmartCardReaderParameters again{};
    ASSERT_EQ(OL_VTGetSmartCardReaderParameters(session.get(), 0, &again), 1);
    EXPECT_EQ(again.param2, 19200);
    EXPECT_EQ(again.param8, 1);
}

TEST_F(VcardApiTest, ASecondSessionIsRefusedTheReaderLock) {
    // Both sessions are in one process and thread, so the lock has to belong to the session.
    ApiSession other;
    ASSERT_EQ(OL_LockSmartCardAccess(session.get(), 0), 1);
    EXPECT_EQ(OL_LockSmartCardAccess(other.get(), 0), 0);
    // Its power-on ends at the refused lock: no exchange, the length left as it was.
    Bytes atr(33);
    OL_ULONG atrLength = 77;
    EXPECT_EQ(OL_VTSmartCardPowerON(other.get(), 0, 0, atr.data(), 33, &atrLength), 0);
    EXPECT_EQ(atrLength, 77u);
    EXPECT_EQ(PowerOn(), 1) << "the holder works on";
    ASSERT_EQ(OL_UnlockSmartCardAccess(session.get(), 0), 1);
    EXPECT_EQ(OL_LockSmartCardAccess(other.get(), 0), 1);
    // The roles are now swapped: the other session holds the lock and closes without unlocking.
    EXPECT_EQ(OL_LockSmartCardAccess(session.get(), 0), 0);
    other.Close();
    EXPECT_EQ(OL_LockSmartCardAccess(session.get(), 0), 1) << "released with its session";
}

TEST_F(VcardApiTest, RemovalIsSeenByPositionAndTracking) {
    OL_OVERLAPPED record{};
    ASSERT_EQ(OL_OverlappedInit(&record), 0);
    ASSERT_EQ(OL_CardTracking(session.get(), 0, &record), 1);
    EXPECT_EQ(OL_OverlappedIsComplete(&record), 0);
    std::thread hand([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        OLVC_SetCardInserted(0);
    });
    // Not an ASSERT: returning before the join would destroy a running thread object, which ends
    // the whole program.
    EXPECT_EQ(OL_OverlappedWait(&record, 5000), 1);
    hand.join();
    EXPECT_EQ(record.result, 0);
    int position = -1;
    ASSERT_EQ(OL_GetSmartCardPosition(session.get(), 0, &position), 1);
    EXPECT_EQ(position, 0);
    // 2 sets a missing card apart from a failed power-on, which gives 0.
    EXPECT_EQ(PowerOn(), 2) << "no card";

    // The first request ended with the removal, so the insertion needs a new one, made before the
    // card goes in. The same record serves again without a new init.
    ASSERT_EQ(OL_CardTracking(session.get(), 0, &record), 1);
    OLVC_SetCardInserted(1);
    EXPECT_EQ(OL_OverlappedWait(&record, 5000), 1);
    ASSERT_EQ(OL_GetSmartCardPosition(session.get(), 0, &position), 1);
    EXPECT_EQ(position, 1);
    EXPECT_EQ(PowerOn(), 1);
    EXPECT_EQ(OL_CardTracking(session.get(), 0, nullptr), 0) << "tracking needs a record";
    OL_OverlappedDestroy(&record);
}

// A pending tracking request ends when its session closes: OL_VTCloseInterfaceSession returns
// with the record complete, cancelled, and the record may go; the next removal writes nothing
// into it (AddressSanitizer would see a write into the freed record).
TEST_F(VcardApiTest, ClosingTheSessionCancelsItsTrackingSoTheRecordMayGo) {
    // A bare handle, since closing it is the step under test; the fixture's own session stays open
    // throughout.
    void* other = nullptr;
    ASSERT_EQ(OL_VTOpenInterfaceSession(0, &other), 1);
    auto* record = new OL_OVERLAPPED{};
    ASSERT_EQ(OL_OverlappedInit(record), 0);
    ASSERT_EQ(OL_CardTracking(other, 0, record), 1);
    EXPECT_EQ(OL_OverlappedIsComplete(record), 0);
    ASSERT_EQ(OL_VTCloseInterfaceSession(other), 1);
    EXPECT_EQ(OL_OverlappedIsComplete(record), 1);
    EXPECT_NE(record->result, 0) << "cancelled, not carried out";
    OL_OverlappedDestroy(record);
    delete record;
    OLVC_SetCardInserted(0);
    OLVC_SetCardInserted(1);
}

TEST_F(VcardApiTest, FirmwareInterfaceRegistersAndBus) {
    _sOL_SPL_GET_PROTOCOL_VERSION_HDRES version{};
    ASSERT_EQ(OL_FwInterface_GetProtocolVersion(session.get(), &version), 1);
    EXPECT_EQ(ToHex(Of(version.version, 2)), "01 00");
    _sOL_SPL_WRITE_REGISTER_HDREQ write{};
    write.count = 1;
    write.entries[0] = {0xFF, 0x2000, 0x5A};
    ASSERT_EQ(OL_FwInterface_WriteRegister(session.get(), &write), 1);
    write.entries[0] = {0xFF, 0x0001, 0x00};
    EXPECT_EQ(OL_FwInterface_WriteRegister(session.get(), &write), 0) << "read only";
    _sOL_SPL_READ_REGISTER_HDREQ read{};
    read.count = 2;
    read.entries[0].address = 0x2000;
    read.entries[1].address = 0x0001;
    _sOL_SPL_READ_REGISTER_HDRES values{};
    values.count = 2;
    ASSERT_EQ(OL_FwInterface_ReadRegister(session.get(), &read, &values), 1);
    // Reads the count and the values behind it as one run of bytes: 2, then 5A as written, then
    // 56, which shows that the refused 00 did not land.
    EXPECT_EQ(ToHex(Of(&values.count, 3)), "02 5A 56");

    // The EEPROM's identification through the access lists and the batched read.
    _sOL_SPL_FWIF_I2CREAD_HDREQ* list = OL_PushReadI2cAlloc(2);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(OL_PushReadI2cAccess(list, OL_I2CREAD{0xA0, 0x00, 0x00, 4}, 2), OL_STATUS_SUCCESS);
    ASSERT_EQ(OL_PushReadI2cAccess(list, OL_I2CREAD{0xC0, 0x00, 0x00, 1}, 2), OL_STATUS_SUCCESS);
    // Takes the results of both reads back to back in list order: four bytes from A0, then one
    // from C0, five in all.
    unsigned char data[5] = {};
    EXPECT_EQ(OL_ReadI2c(session.get(), list, _sOL_SPL_I2CREAD_FWIF_HDRES{0, data}),
              OL_STATUS_SUCCESS);
    EXPECT_EQ(ToHex(Of(data, 5)), "4F 4C 56 43 61");
    OL_PushReadI2cFree(&list);
}

TEST_F(VcardApiTest, MalformedCommandsAreAnsweredWithFailure) {
    EXPECT_EQ(OL_VTTunerSetPower(session.get(), 2, 1), 0) << "no tuner 2";
    EXPECT_EQ(OL_VTTunerSetPower(session.get(), 0, 5), 0) << "power 5";
    int power = 0;
    EXPECT_EQ(OL_VTTunerGetPower(session.get(), 0, 9, &power), 0) << "selector 9";
    // 0x100 must not be cut down to a byte, where it would turn into a valid 0.
    EXPECT_EQ(OL_VTSetLnb22Khz(session.get(), 0, 0x100), 0);
    unsigned char data[32];
    unsigned char count = 0xEE;
    // 32 bytes from FFF0 would run to 10010, beyond the 64 KiB memory. The count must drop to 0 as
    // well.
    EXPECT_EQ(OL_VTReadNvram(session.get(), 0xFF, 0xF0, 32, data, &count), 0) << "past the end";
    EXPECT_EQ(count, 0);
    EXPECT_EQ(OL_LockSmartCardAccess(session.get(), 1), 0) << "no reader 1";
    _sOL_SPL_I2CREAD_HDREQ request{};
    request.count = 1;
    request.entries[0] = {0x50, 0, 0, 1};
    _sOL_SPL_I2CREAD_HDRES response{};
    OL_ULONG bytesRead = 9;
    EXPECT_EQ(OL_FwInterface_I2C_Read(session.get(), &request, &response, 2, &bytesRead), 0)
        << "no device at 50";
    EXPECT_EQ(bytesRead, 0u);
}

// NVRAM kept across processes: the child test writes, this process reads, and back.
TEST(VcardApiNvramChild, Acts) {
    const char* role = ChildRole();
    // In an ordinary run there is no role, so the test skips itself before it opens a session.
    if (role == nullptr) GTEST_SKIP() << "started by VcardApiNvram.KeptAcrossTwoProcesses";
    ApiSession session;
    unsigned char data[4] = {};
    unsigned char count = 0;
    if (std::string(role) == "write") {
        unsigned char bytes[] = {0x10, 0x20, 0x30};
        ASSERT_EQ(OL_VTWriteNvram(session.get(), 0x40, 0x00, 3, bytes), 1);
    } else {
        ASSERT_EQ(OL_VTReadNvram(session.get(), 0x40, 0x00, 4, data, &count), 1);
        // 21 is the parent's change between the two children; the fourth byte is still unwritten.
        ASSERT_EQ(ToHex(Of(data, count)), "10 21 30 00");
        unsigned char done = 0x99;
        ASSERT_EQ(OL_VTWriteNvram(session.get(), 0x40, 0x03, 1, &done), 1);
    }
}

TEST(VcardApiNvram, KeptAcrossTwoProcesses) {
    // The process id keeps runs at the same time out of each other's folder.
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("olvc-api-nvram-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::string file = (folder / "nvram.bin").string();
    ::setenv("OLVANTRA_VCARD_NVRAM", file.c_str(), 1);
    EXPECT_EQ(RunChildTest("VcardApiNvramChild.Acts", "write"), 0);
    {
        ApiSession session;
        unsigned char data[3] = {};
        unsigned char count = 0;
        ASSERT_EQ(OL_VTReadNvram(session.get(), 0x40, 0x00, 3, data, &count), 1);
        EXPECT_EQ(count, 3);
        EXPECT_EQ(ToHex(Of(data, 3)), "10 20 30");
        unsigned char changed = 0x21;
        ASSERT_EQ(OL_VTWriteNvram(session.get(), 0x40, 0x01, 1, &changed), 1);
        // Runs while this session is still open, so the read that follows must pick up the child's
        // 99 from the file, not from memory loaded earlier.
        EXPECT_EQ(RunChildTest("VcardApiNvramChild.Acts", "check"), 0);
        unsigned char four[4] = {};
        ASSERT_EQ(OL_VTReadNvram(session.get(), 0x40, 0x00, 4, four, &count), 1);
        EXPECT_EQ(ToHex(Of(four, 4)), "10 21 30 99") << "written by the second child";
    }
    ::unsetenv("OLVANTRA_VCARD_NVRAM");
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace vctest
