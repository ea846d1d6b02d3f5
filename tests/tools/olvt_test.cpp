// olvt through the tool itself: the built binary run as a subprocess on the virtual card, its
// exit codes, its one-line messages on bad input and its --json documents.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;
using Bytes = std::vector<unsigned char>;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;

    json Json() const {
        json document = json::parse(out, nullptr, false);
        EXPECT_FALSE(document.is_discarded()) << "not JSON: " << out;
        return document;
    }
    // The one-line message of a failure.
    std::string Message() const {
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_THAT(err, StartsWith("olvt: "));
        return err;
    }
};

std::string TempPath(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/olvt_test_" + std::to_string(getpid()) +
           "_" + name;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The card's sky in these tests: "Virtual Channel 1", scrambled, wherever olvt tunes by default
// (11778 MHz, 27500 ksymbol/s, either polarisation) and where the tour tunes (12552 MHz
// horizontal, 22000 ksymbol/s).
class TestSky {
  public:
    TestSky() : path_(TempPath("sky")) {
        std::ofstream out(path_);
        out << "satellite port=1 position=19.2E network=1 onid=65281 name=\"olvt test sky\"\n";
        for (const char* tuning : {"frequency=11778000 polarisation=V symbol-rate=27500",
                                   "frequency=11778000 polarisation=H symbol-rate=27500",
                                   "frequency=12552000 polarisation=H symbol-rate=22000"})
            out << "transponder " << tuning << " tsid=1 level=-35.5\n"
                << "service id=1 name=\"Virtual Channel 1\" scrambled=yes\n";
    }
    ~TestSky() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Runs olvt with args and the settings in env (every OLVANTRA_ setting unset otherwise, the
// test sky, the stream as fast as it is read).
Outcome Olvt(const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {}) {
    static const TestSky sky;
    std::string outPath = TempPath("stdout"), errPath = TempPath("stderr");
    pid_t child = fork();
    if (child == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int none = open("/dev/null", O_RDONLY);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        dup2(none, STDIN_FILENO);
        for (const char* name : {"OLVANTRA_TRACE", "OLVANTRA_VCARD_ATR", "OLVANTRA_VCARD_TS",
                                 "OLVANTRA_VCARD_NVRAM", "OLVANTRA_DEVICES"})
            unsetenv(name);
        setenv("OLVANTRA_VCARD_SKY", sky.path().c_str(), 1);
        setenv("OLVANTRA_VCARD_PACE", "fast", 1);
        for (const auto& [name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv;
        std::string program = OLVT_PATH;
        argv.push_back(program.data());
        std::vector<std::string> copies = args;
        for (std::string& arg : copies)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    Outcome run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadFile(outPath);
    run.err = ReadFile(errPath);
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    return run;
}

Bytes ToBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// CRC-32/MPEG-2 over a whole section including its CRC_32 field is 0.
uint32_t Crc32Mpeg2(const unsigned char* data, size_t length) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

TEST(Olvt, HelpListsTheCommands) {
    Outcome run = Olvt({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    for (const char* command : {"tour", "list", "info", "tune", "status", "monitor", "capture",
                                "psi", "card", "nvram", "reg", "i2c", "ndis", "--trace", "--json"})
        EXPECT_THAT(run.out, HasSubstr(command));
    EXPECT_THAT(run.out, HasSubstr("Exit codes"));
    Outcome card = Olvt({"card", "--help"});
    EXPECT_EQ(card.exitCode, 0);
    for (const char* command : {"power-on", "command", "params", "position"})
        EXPECT_THAT(card.out, HasSubstr(command));
}

// Bad input and refused operations: a one-line message, no output, the documented exit code.
TEST(Olvt, FailuresGiveOneLineAndTheirExitCode) {
    const std::string unwritable = "/nonexistent-dir/capture.ts";
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    } cases[] = {
        {{"card", "command", "00A4G0"}, 2, "not hex ('G' is not a hex digit)"},
        {{"card", "command", "00A"}, 2, "odd number of digits"},
        {{"card", "power-on", "--atr", "3B0G"}, 2, "--atr"},
        {{"card", "power-on", "--atr", std::string(68, 'A')}, 2, "1 to 33 bytes"},
        {{"card", "command", std::string(522, '0')}, 2, "at most 260 bytes"},
        {{"-i", "5", "info"}, 3, "no interface 5: 1 is present"},
        {{"--no-such-option"}, 2, "--no-such-option"},
        {{"no-such-command"}, 2, "unknown command or argument \"no-such-command\""},
        {{"capture", "--pid", "0x2001", "-o", TempPath("x.ts")}, 2, "--pid"},
        {{"capture", "--pid", "0x101", "-o", unwritable}, 4, "cannot write"},
        {{"tune", "--frequency", "3000MHz", "--lock-timeout", "0.1"}, 5, "no lock"},
        {{"reg", "write", "0x0010=1"}, 1, "OL_FwInterface_WriteRegister failed"},
        {{"card", "power-on", "--mode", "2"}, 1, "OL_VTSmartCardPowerON failed"},
        {{"card", "command", "--no-power-on", "00 A4 04 00 00"}, 1, "not powered"},
        {{"card", "params", "--set", "param1=5"}, 2, "no reader parameter \"param1\""},
        {{"i2c", "read", "0xB0", "0", "1"}, 1, "OL_FwInterface_I2C_Read failed"},
        {{"-i", "9", "ndis", "on"}, 1, "OL_VTActivateNdisDriver failed"},
        {{"nvram", "read", "0xFFFF", "2"}, 2, "out of range"},
    };
    for (const Case& c : cases) {
        std::string command;
        for (const std::string& arg : c.args)
            command += arg + " ";
        SCOPED_TRACE(command);
        Outcome run = Olvt(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_THAT(run.Message(), HasSubstr(c.message));
        EXPECT_THAT(run.err, Not(HasSubstr("Sanitizer")));
        if (c.exitCode == 2 || c.exitCode == 3) {
            EXPECT_EQ(run.out, "");
        }
    }
    EXPECT_NE(access("/nonexistent-dir", F_OK), 0);
}

TEST(Olvt, InfoJson) {
    Outcome run = Olvt({"info", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    json info = run.Json();
    EXPECT_EQ(info["interface"], 0);
    EXPECT_EQ(info["interfaces"], 1);
    EXPECT_EQ(info["apiVersion"], (json{{"major", 1}, {"minor", 1}}));
    EXPECT_EQ(info["tunerCount"], 2);
    ASSERT_EQ(info["tuners"].size(), 2u);
    EXPECT_EQ(info["tuners"][1], (json{{"tuner", 1}, {"diseqcType", 2}}));
    EXPECT_EQ(info["filterCount"], 32);
    EXPECT_EQ(info["descramblerCount"], 8);
    EXPECT_EQ(info["smartCardReaders"], 1);
    EXPECT_EQ(info["intelligentProperties"]["profileFilters"], 8);
    EXPECT_EQ(info["intelligentProperties"]["csaDescrambling"], true);
    EXPECT_EQ(info["firmwareProtocolVersion"], (json{{"major", 1}, {"minor", 0}}));
}

TEST(Olvt, ListJson) {
    Outcome run = Olvt({"--json", "list"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    json list = run.Json();
    EXPECT_EQ(list["count"], 1);
    EXPECT_EQ(list["interfaces"][0], (json{{"index", 0}, {"opens", true}, {"tuners", 2}}));
}

// A device table with a card that cannot be opened (no friendly name) and an absent one.
TEST(Olvt, InterfacesOfADeviceTable) {
    std::string table = TempPath("devices.txt");
    std::ofstream(table)
        << "[interface]\n"
           "path = \\\\?\\root#olvcard#0000#{51275229-0ed0-41f8-9b56-0d9395788723}\n"
           "friendly-name = Card 0\ndescription = first\n"
           "[interface]\n"
           "path = \\\\?\\root#olvcard#0001#{51275229-0ed0-41f8-9b56-0d9395788723}\n"
           "description = no friendly name\n"
           "[interface]\n"
           "path = \\\\?\\root#olvcard#0002#{51275229-0ed0-41f8-9b56-0d9395788723}\n"
           "present = no\nfriendly-name = Card 2\ndescription = absent\n";
    std::map<std::string, std::string> env = {{"OLVANTRA_DEVICES", table}};
    Outcome list = Olvt({"list", "--json"}, env);
    ASSERT_EQ(list.exitCode, 0) << list.err;
    json interfaces = list.Json()["interfaces"];
    ASSERT_EQ(interfaces.size(), 2u); // present ones only
    EXPECT_EQ(interfaces[0]["opens"], true);
    EXPECT_EQ(interfaces[1]["opens"], false);

    Outcome closed = Olvt({"-i", "1", "info"}, env);
    EXPECT_EQ(closed.exitCode, 3);
    EXPECT_THAT(closed.Message(), HasSubstr("interface 1 could not be opened"));

    // NDIS counts registered interfaces, the absent one too; the value lands in the table.
    Outcome ndis = Olvt({"-i", "2", "ndis", "on"}, env);
    EXPECT_EQ(ndis.exitCode, 0) << ndis.err;
    std::string text = ReadFile(table);
    EXPECT_THAT(text.substr(text.find("Card 2")), HasSubstr("value LoadNdis = dword:1"));

    std::ofstream(table, std::ios::trunc) << "# no devices\n";
    Outcome none = Olvt({"info"}, env);
    EXPECT_EQ(none.exitCode, 3);
    EXPECT_THAT(none.Message(), HasSubstr("no receiver interface is present"));
    std::remove(table.c_str());
    std::remove((table + ".lock").c_str());
}

TEST(Olvt, TuneStatusAndMonitor) {
    Outcome tune = Olvt({"tune", "--json", "-f", "11778MHz", "-p", "h", "-s", "27500"});
    ASSERT_EQ(tune.exitCode, 0) << tune.err;
    json tuned = tune.Json();
    EXPECT_EQ(tuned["param"]["frequency"], 11778000);
    EXPECT_EQ(tuned["param"]["polarisation"], "h");
    EXPECT_EQ(tuned["status"]["locked"], true);
    EXPECT_EQ(tuned["status"]["flags"], 0x0F);
    EXPECT_GT(tuned["signal"]["quality"].get<int>(), 50);

    // A fresh process opens a fresh virtual card: its tuner is off until tuned.
    json fresh = Olvt({"status", "--json"}).Json();
    EXPECT_EQ(fresh["powered"], false);
    EXPECT_EQ(fresh["status"]["locked"], false);
    EXPECT_EQ(fresh["properties"]["lnbSwitchFrequency"], 11700000);
    json after = Olvt({"status", "--json", "--tune", "-t", "1"}).Json();
    EXPECT_EQ(after["tuner"], 1);
    EXPECT_EQ(after["status"]["locked"], true);
    EXPECT_EQ(after["lnbMillivolts"], 13000); // vertical

    Outcome monitor = Olvt({"monitor", "--json", "--count", "3", "--interval", "0.01"});
    ASSERT_EQ(monitor.exitCode, 0) << monitor.err;
    json samples = monitor.Json()["samples"];
    ASSERT_EQ(samples.size(), 3u);
    for (const json& sample : samples) {
        EXPECT_EQ(sample["locked"], true);
        EXPECT_NEAR(sample["levelDbm"].get<double>(), -35.0 - 27500 / 50000.0, 1.5);
    }
}

TEST(Olvt, PsiJsonDescribesTheGeneratorsService) {
    Outcome run = Olvt({"psi", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    json psi = run.Json();
    EXPECT_EQ(psi["transportStreamId"], 1);
    EXPECT_EQ(psi["originalNetworkId"], 0xFF01);
    ASSERT_EQ(psi["services"].size(), 1u);
    const json& service = psi["services"][0];
    EXPECT_EQ(service["serviceId"], 1);
    EXPECT_EQ(service["pmtPid"], 0x0100);
    EXPECT_EQ(service["name"], "Virtual Channel 1");
    EXPECT_EQ(service["provider"], "OLVantra");
    EXPECT_EQ(service["serviceType"], 1);
    EXPECT_EQ(service["freeCaMode"], true);
    EXPECT_EQ(service["pcrPid"], 0x0101);
    ASSERT_EQ(service["streams"].size(), 2u);
    EXPECT_EQ(service["streams"][0]["pid"], 0x0101);
    EXPECT_EQ(service["streams"][0]["streamType"], 0x02);
    EXPECT_EQ(service["streams"][1]["pid"], 0x0102);
    EXPECT_EQ(service["streams"][1]["streamType"], 0x03);

    Outcome text = Olvt({"psi"});
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_THAT(text.out, HasSubstr("\"Virtual Channel 1\" from OLVantra"));
}

TEST(Olvt, CapturesPacketsOfAPid) {
    std::string file = TempPath("video.ts");
    Outcome run = Olvt({"capture", "--json", "--pid", "0x101", "--count", "40", "-o", file});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, ""); // no progress bar: stderr is not a terminal
    json result = run.Json();
    EXPECT_EQ(result["filter"], "pid");
    EXPECT_EQ(result["pid"], 0x101);
    EXPECT_EQ(result["packets"], 40);
    EXPECT_EQ(result["bytes"], 40 * 188);
    Bytes bytes = ToBytes(ReadFile(file));
    std::remove(file.c_str());
    ASSERT_EQ(bytes.size(), 40u * 188);
    for (size_t i = 0; i < 40; ++i) {
        const unsigned char* packet = bytes.data() + i * 188;
        EXPECT_EQ(packet[0], 0x47);
        EXPECT_EQ(((packet[1] & 0x1F) << 8) | packet[2], 0x101);
        EXPECT_EQ(packet[3] & 0x0F, i % 16) << "continuity counter of packet " << i;
    }
}

TEST(Olvt, CapturesSectionsWithAPattern) {
    std::string file = TempPath("sdt.bin");
    Outcome run = Olvt({"--json", "capture", "--section", "--pid", "0x11", "--match", "42 F0",
                        "--mask", "FF F0", "-n", "3", "-o", file});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    json result = run.Json();
    EXPECT_EQ(result["filter"], "section");
    EXPECT_EQ(result["sections"], 3);
    EXPECT_EQ(result["match"], "42 F0");
    EXPECT_EQ(result["bytes"], 3 * 50);
    Bytes bytes = ToBytes(ReadFile(file));
    std::remove(file.c_str());
    ASSERT_EQ(bytes.size(), 150u);
    for (size_t at = 0; at < bytes.size(); at += 50) {
        EXPECT_EQ(bytes[at], 0x42);
        EXPECT_EQ(3 + (((bytes[at + 1] & 0x0F) << 8) | bytes[at + 2]), 50);
        EXPECT_EQ(Crc32Mpeg2(bytes.data() + at, 50), 0u);
    }
    // A pattern that no section matches delivers nothing: olvt gives up after --timeout.
    Outcome none = Olvt({"capture", "--section", "--pid", "0x11", "--match", "43", "-n", "1",
                         "--timeout", "0.2", "-o", file});
    EXPECT_EQ(none.exitCode, 5);
    EXPECT_THAT(none.Message(), HasSubstr("no data from the filter on PID 0x0011"));
    std::remove(file.c_str());
}

// A .ts file as the card's stream: the capture is the file's packets of that PID, in order.
TEST(Olvt, CapturesFromATransportStreamFile) {
    std::string source = TempPath("source.ts");
    Bytes stream;
    std::vector<Bytes> wanted;
    for (int i = 0; i < 64; ++i) {
        Bytes packet(188, 0);
        uint16_t pid = i % 3 == 0 ? 0x0200 : 0x0300;
        packet[0] = 0x47;
        packet[1] = static_cast<unsigned char>(pid >> 8);
        packet[2] = static_cast<unsigned char>(pid & 0xFF);
        packet[3] = static_cast<unsigned char>(0x10 | (i & 0x0F));
        for (size_t k = 4; k < 188; ++k)
            packet[k] = static_cast<unsigned char>(i * 7 + k);
        if (pid == 0x0200) wanted.push_back(packet);
        stream.insert(stream.end(), packet.begin(), packet.end());
    }
    std::ofstream(source, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), static_cast<long>(stream.size()));
    std::string file = TempPath("capture.ts");
    Outcome run = Olvt({"capture", "--pid", "0x200", "-n", "10", "-o", file},
                       {{"OLVANTRA_VCARD_TS", source}});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("captured 10 packets"));
    Bytes captured = ToBytes(ReadFile(file));
    ASSERT_EQ(captured.size(), 10u * 188);
    for (size_t i = 0; i < 10; ++i)
        EXPECT_TRUE(std::equal(wanted[i].begin(), wanted[i].end(), captured.begin() + i * 188))
            << "packet " << i;
    std::remove(file.c_str());
    std::remove(source.c_str());
}

TEST(Olvt, ProgressBarOnRequest) {
    std::string file = TempPath("progress.ts");
    Outcome run =
        Olvt({"--progress", "capture", "--pid", "0x101", "--bytes", "200000", "-o", file});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("100%"));
    EXPECT_THAT(run.err, HasSubstr("/s"));
    EXPECT_THAT(run.err, HasSubstr("left"));
    EXPECT_GE(ReadFile(file).size(), 200000u);
    std::remove(file.c_str());
}

// How the library reads an answer-to-reset given to the virtual card, in both conventions.
TEST(Olvt, PowerOnJsonNamesThePropertiesByTheirFields) {
    struct Case {
        std::vector<std::string> atr;
        const char* hex;
        json properties;
    } cases[] = {
        {{"3B0214", "50"},
         "3B 02 14 50",
         {{"extraGuardTime", 0},
          {"fi", 1},
          {"di", 1},
          {"protocol", 1},
          {"ifsc", 0},
          {"specificProtocol", 0},
          {"wi", 10},
          {"cwi", 13},
          {"bwi", 4},
          {"edc", 0},
          {"convention", 0}}},
        {{"3F 02 14 50"},
         "3F 02 14 50",
         {{"extraGuardTime", 0},
          {"fi", 1},
          {"di", 1},
          {"protocol", 1},
          {"ifsc", 0},
          {"specificProtocol", 0},
          {"wi", 10},
          {"cwi", 13},
          {"bwi", 4},
          {"edc", 0},
          {"convention", 1}}},
        {{"3B:80:81:31:FE:45:8B"},
         "3B 80 81 31 FE 45 8B",
         {{"extraGuardTime", 0},
          {"fi", 1},
          {"di", 1},
          {"protocol", 2},
          {"ifsc", 254},
          {"specificProtocol", 0},
          {"wi", 10},
          {"cwi", 5},
          {"bwi", 4},
          {"edc", 0},
          {"convention", 0}}},
        // TA1 18 (FI 1, DI 8), TD1 40 (T=0, TC2 follows), TC2 FF (WI 255), 5 historical.
        {{"3B 95 18 40 FF 62 01 02 01 04"},
         "3B 95 18 40 FF 62 01 02 01 04",
         {{"extraGuardTime", 0},
          {"fi", 1},
          {"di", 8},
          {"protocol", 1},
          {"ifsc", 0},
          {"specificProtocol", 0},
          {"wi", 0xFF},
          {"cwi", 13},
          {"bwi", 4},
          {"edc", 0},
          {"convention", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        std::vector<std::string> args = {"card", "power-on", "--json", "--atr"};
        args.insert(args.end(), c.atr.begin(), c.atr.end());
        Outcome run = Olvt(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        json document = run.Json();
        EXPECT_EQ(document["accepted"], true);
        EXPECT_EQ(document["atr"], c.hex);
        EXPECT_EQ(document["properties"], c.properties);
        EXPECT_EQ(document["characters"][0]["name"], "TS");
    }

    // The built-in answer-to-reset, read character by character.
    json builtIn = Olvt({"--json", "card", "power-on"}).Json();
    EXPECT_EQ(builtIn["atr"], "3B 78 13 00 00 4F 4C 56 43 41 52 44 31");
    EXPECT_EQ(builtIn["properties"]["di"], 3);
    std::vector<std::string> names;
    for (const json& character : builtIn["characters"])
        names.push_back(character["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"TS", "T0", "TA1", "TB1", "TC1", "historical"}));
    EXPECT_EQ(builtIn["characters"][5]["meaning"], "\"OLVCARD1\"");
}

TEST(Olvt, RejectedAnswerToResetIsShownAndFails) {
    Outcome run = Olvt({"card", "power-on", "--json", "--atr", "3B 80 81 31 FE 45 8A"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.Message(), HasSubstr("rejected the answer-to-reset 3B 80 81 31 FE 45 8A"));
    json document = run.Json();
    EXPECT_EQ(document["accepted"], false);
    EXPECT_EQ(document["properties"], nullptr);
    const json& tck = document["characters"].back();
    EXPECT_EQ(tck["name"], "TCK");
    EXPECT_THAT(tck["meaning"].get<std::string>(), HasSubstr("wrong"));
}

TEST(Olvt, CardCommandsJson) {
    Outcome run = Olvt({"card", "command", "--json", "00 A4 04 00 08 F0 4F 4C 56 43 41 52 44",
                        "00B0000010", "00 A4 04 00 02 3F 00"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    json document = run.Json();
    EXPECT_EQ(document["atr"], "3B 78 13 00 00 4F 4C 56 43 41 52 44 31");
    const json& exchanges = document["exchanges"];
    ASSERT_EQ(exchanges.size(), 3u);
    EXPECT_EQ(exchanges[0]["command"], "00 A4 04 00 08 F0 4F 4C 56 43 41 52 44");
    EXPECT_EQ(exchanges[0]["data"], "6F 0A 84 08 F0 4F 4C 56 43 41 52 44");
    EXPECT_EQ(exchanges[0]["sw"], "9000");
    EXPECT_EQ(exchanges[1]["data"],
              "56 69 72 74 75 61 6C 20 63 61 72 64 20 64 61 74"); // "Virtual card dat"
    EXPECT_EQ(exchanges[1]["sw"], "9000");
    EXPECT_EQ(exchanges[2]["answer"], "6A 82");
    EXPECT_EQ(exchanges[2]["sw"], "6A82");
    EXPECT_EQ(exchanges[2]["meaning"], "file or application not found");
}

TEST(Olvt, ReaderParameters) {
    Outcome read = Olvt({"card", "params", "--json"});
    ASSERT_EQ(read.exitCode, 0) << read.err;
    json parameters = read.Json()["parameters"];
    EXPECT_EQ(parameters["param0"], 372);
    EXPECT_EQ(parameters["param2"], 9600);
    EXPECT_FALSE(parameters.contains("param1"));

    Outcome set =
        Olvt({"card", "params", "--json", "--set", "param2=19200", "--set", "param8=0x2"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    json changed = set.Json();
    EXPECT_EQ(changed["parameters"]["param2"], 19200);
    EXPECT_EQ(changed["parameters"]["param8"], 2);
    EXPECT_EQ(changed["refused"], json::array());

    // Out of the reader's range: the record keeps the reader's value.
    Outcome refused = Olvt({"card", "params", "--json", "--set", "param4=70"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(refused.Message(), HasSubstr("refused param4=70 (kept 1)"));
    json document = refused.Json();
    EXPECT_EQ(document["refused"], json::array({"param4"}));
    EXPECT_EQ(document["parameters"]["param4"], 1);
}

TEST(Olvt, NvramKeptInAFileAcrossProcesses) {
    std::string memory = TempPath("nvram.bin");
    std::map<std::string, std::string> env = {{"OLVANTRA_VCARD_NVRAM", memory}};
    std::string data;
    for (int i = 0; i < 300; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02X", (i * 37 + 11) & 0xFF);
        data += byte;
    }
    // 300 bytes at 0x1234 take two transfers.
    Outcome write = Olvt({"nvram", "write", "0x1234", data}, env);
    ASSERT_EQ(write.exitCode, 0) << write.err;
    Outcome read = Olvt({"--json", "nvram", "read", "0x1234", "300"}, env);
    ASSERT_EQ(read.exitCode, 0) << read.err;
    std::string hex = read.Json()["data"];
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    EXPECT_EQ(hex, data);
    // The address is location1 (high byte) and location2 (low byte).
    json around = Olvt({"--json", "nvram", "read", "0x1232", "4"}, env).Json();
    EXPECT_EQ(around["data"], "00 00 " + data.substr(0, 2) + " " + data.substr(2, 2));
    std::remove(memory.c_str());
    std::remove((memory + ".lock").c_str());
}

TEST(Olvt, RegistersAndI2c) {
    json registers = Olvt({"--json", "reg", "read", "0", "1", "0x0003"}).Json()["registers"];
    EXPECT_EQ(registers, json::parse(R"([{"address":0,"value":79},{"address":1,"value":86},
                                         {"address":3,"value":1}])"));
    EXPECT_EQ(Olvt({"reg", "write", "0x0100=0x5A", "0x0101=0x0F/0x0F"}).exitCode, 0);
    json eeprom = Olvt({"--json", "i2c", "read", "0xA0", "0", "4"}).Json();
    EXPECT_EQ(eeprom["data"], "4F 4C 56 43"); // "OLVC"
    EXPECT_EQ(Olvt({"i2c", "write", "0xA0", "0x10", "01 02"}).exitCode, 0);
}

TEST(Olvt, Ndis) {
    Outcome on = Olvt({"--json", "ndis", "on"});
    ASSERT_EQ(on.exitCode, 0) << on.err;
    EXPECT_EQ(on.Json()["LoadNdis"], 1);
    Outcome bad = Olvt({"ndis", "maybe"});
    EXPECT_EQ(bad.exitCode, 2);
}

TEST(Olvt, TourRunsEveryStep) {
    Outcome run = Olvt({"tour"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("tour complete: all 11 steps passed"));
    EXPECT_THAT(run.out, HasSubstr("\"Virtual Channel 1\""));
    EXPECT_THAT(run.out, HasSubstr("SW 9000"));

    Outcome tourJson = Olvt({"tour", "--json"});
    ASSERT_EQ(tourJson.exitCode, 0) << tourJson.err;
    json document = tourJson.Json();
    EXPECT_EQ(document["ok"], true);
    ASSERT_EQ(document["steps"].size(), 11u);
    for (const json& step : document["steps"])
        EXPECT_EQ(step["ok"], true) << step["name"];
    const json& descrambling = document["steps"][6]["result"];
    EXPECT_GT(descrambling["before"]["scrambled"].get<int>(), 0);
    EXPECT_EQ(descrambling["after"]["scrambled"], 0);
}

TEST(Olvt, TraceShowsCommandsWithKeywordsRedacted) {
    Outcome run = Olvt({"--trace", "tour"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("OL_VTSetTuner"));
    EXPECT_THAT(run.err, HasSubstr("OL_VTSetDescramblerKeyword"));
    EXPECT_THAT(run.err, HasSubstr("00 08 ** ** ** ** ** ** ** ** 00"));
    EXPECT_THAT(run.err, Not(HasSubstr("01 02 03 06 04 05 06 0F")));
    EXPECT_THAT(run.err, Not(HasSubstr("10 20 30 60 40 50 60 F0")));

    std::string file = TempPath("trace.log");
    Outcome toFile = Olvt({"--trace-file", file, "info"});
    EXPECT_EQ(toFile.exitCode, 0);
    EXPECT_THAT(ReadFile(file), HasSubstr("OL_VTGetTunerNumber"));
    std::remove(file.c_str());
}

} // namespace
