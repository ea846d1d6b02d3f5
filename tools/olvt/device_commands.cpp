// list, info, ndis and nvram: the device-access operations, and a summary of the card.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>

#include <CLI/CLI.hpp>

#include "OLVantraApi.h"
#include "device.h"
#include "interfaces.h"
#include "vcard/nvram_file.h"

namespace olvt {

namespace {

// The address travels as two location bytes, so the memory spans 0 to 0xFFFF. Both the length
// limit of a read and the size check of a write are taken as what is left of this after the
// address.
constexpr size_t kNvramSize = 0x10000;
// The length argument and the delivered count of a transfer are each one unsigned char, and 255 is
// the largest value they hold; a piece of 256 would be passed as 0.
constexpr size_t kNvramChunk = 255; // a transfer moves at most 255 bytes

// Tries each interface in turn and records the outcome. An interface that cannot be opened is a
// result here and not an error, so the command still returns kExitOk.
int RunList(const Globals& globals) {
    unsigned count = CountInterfaces();
    json names = InterfaceNames();
    json interfaces = json::array();
    for (unsigned index = 0; index < count; ++index) {
        void* handle = nullptr;
        json entry = {{"index", index}};
        // The list of names may be shorter than the count; an interface beyond its end keeps only
        // its index and the fields set below.
        if (index < names.size())
            for (auto& item : names[index].items())
                entry[item.key()] = item.value();
        // The session is opened directly so that a refusal becomes part of this entry and the loop
        // goes on to the next interface.
        if (OL_VTOpenInterfaceSession(static_cast<unsigned char>(index), &handle) == 1) {
            entry["opens"] = true;
            unsigned char tuners = 0;
            // A failed query gives null, which the text output shows as "tuner count unavailable";
            // a count of 0 stays a number and is printed as such.
            entry["tuners"] = OL_VTGetTunerNumber(handle, &tuners) == 1 ? json(tuners) : json();
            // Each handle lives for one turn of the loop, so no two interfaces are held open by
            // this command at once.
            OL_VTCloseInterfaceSession(handle);
        } else {
            entry["opens"] = false;
            // Set even without a session, so that every entry has the same two keys whatever
            // happened.
            entry["tuners"] = nullptr;
        }
        interfaces.push_back(entry);
    }
    Emit(globals, json{{"count", count}, {"interfaces", interfaces}}, [&] {
        std::cout << count << " receiver interface" << (count == 1 ? "" : "s") << " present\n";
        for (const json& entry : interfaces) {
            std::cout << "  " << entry["index"].get<unsigned>() << "  ";
            // The name fields are copied from the list as they come and may be absent or null. The
            // entry is const here, so operator[] needs the key to exist, and get<std::string>
            // throws on another type; both tests must come first.
            if (entry.contains("friendlyName") && entry["friendlyName"].is_string())
                std::cout << "\"" << entry["friendlyName"].get<std::string>() << "\"  ";
            if (entry.contains("path") && entry["path"].is_string())
                std::cout << entry["path"].get<std::string>() << "\n     ";
            if (entry["opens"].get<bool>())
                std::cout << "opens"
                          << (entry["tuners"].is_null()
                                  ? std::string(", tuner count unavailable")
                                  : ", " + std::to_string(entry["tuners"].get<unsigned>()) +
                                        " tuners");
            else
                std::cout << "cannot be opened (no friendly name or description, or the device "
                             "manager refused it)";
            std::cout << "\n";
        }
    });
    return kExitOk;
}

// Prints everything that could be read before it reports a failure, so one refused query does not
// hide the other values. The exit code still tells a script that the summary is incomplete.
int RunInfo(const Globals& globals) {
    Session session(globals.interfaceIndex);
    std::vector<std::string> failures;
    json info = ReadInfo(session.handle(), &failures);
    json result = {{"interface", session.index()}, {"interfaces", session.interfaceCount()}};
    // PrintInfo reads "interface" and "interfaces" from the same object, and ReadInfo does not set
    // them, so the two parts are merged before either form of output.
    for (auto& item : info.items())
        result[item.key()] = item.value();
    Emit(globals, result, [&] { PrintInfo(result); });
    if (!failures.empty()) {
        // All failures but the last go to stderr here, and the last becomes the message of Fail.
        // With three failures, two lines are written by the loop and the third by Fail.
        for (size_t i = 0; i + 1 < failures.size(); ++i)
            std::cerr << "olvt: " << failures[i] << '\n';
        Fail(kExitRefused, failures.back());
    }
    return kExitOk;
}

struct NdisOptions {
    std::string state;
};

// Needs no session: the call takes the interface index itself. Any state other than "on" counts as
// off, which holds only because the option accepts just "on" and "off".
int RunNdis(const Globals& globals, const NdisOptions& options) {
    bool on = options.state == "on";
    Require(OL_VTActivateNdisDriver(globals.interfaceIndex, on ? 1 : 0) == 1,
            "OL_VTActivateNdisDriver",
            " for interface " + std::to_string(globals.interfaceIndex) +
                " (no registered interface at that index, or its hardware key cannot be written)");
    Emit(globals,
         json{{"interface", globals.interfaceIndex}, {"ndis", on}, {"LoadNdis", on ? 1 : 0}}, [&] {
             std::cout << "interface " << globals.interfaceIndex << ": LoadNdis set to "
                       << (on ? 1 : 0) << " (the network driver is " << (on ? "on" : "off")
                       << " from the device's next start)\n";
         });
    return kExitOk;
}

// The arguments as typed, parsed when the command runs. A read uses length and takes file as its
// output; a write uses data or takes file as its input. An empty file means that the option was
// not given.
struct NvramOptions {
    std::string address;
    std::string length;
    std::string data;
    std::string file;
};

// The upper limit of 0xFFFF matters to both callers: it keeps kNvramSize - address at 1 or more,
// so that subtraction cannot wrap around.
uint32_t NvramAddress(const NvramOptions& options) {
    return static_cast<uint32_t>(ParseNumber(options.address, 0, kNvramSize - 1, "address"));
}

int RunNvramRead(const Globals& globals, const NvramOptions& options) {
    uint32_t address = NvramAddress(options);
    // The longest read depends on the address: at 0xFFF0 it is 0x10000 - 0xFFF0 = 16 bytes, and at
    // 0 it is the whole 65536.
    auto length =
        static_cast<size_t>(ParseNumber(options.length, 1, kNvramSize - address, "length"));
    Session session(globals.interfaceIndex);
    Bytes data = ReadNvram(session.handle(), address, length);
    if (!options.file.empty()) {
        // The memory has been read by now. Opening with trunc empties an existing file, so this
        // must not move ahead of the transfer.
        std::ofstream out(options.file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<long>(data.size()));
        // Closing flushes the stream's buffer, and a failure there, such as a full disk, sets the
        // state tested on the next line. A test before the close could miss it.
        out.close();
        if (!out) Fail(kExitFile, "cannot write " + options.file);
    }
    json result = {{"interface", session.index()}, {"address", address}, {"length", data.size()}};
    // The JSON result carries either the bytes as hex or the file's name, never both.
    if (options.file.empty())
        result["data"] = ToHex(data);
    else
        result["file"] = options.file;
    Emit(globals, result, [&] {
        if (!options.file.empty()) {
            std::cout << data.size() << " bytes from NVRAM " << HexNumber(address, 4) << " to "
                      << options.file << "\n";
            return;
        }
        // Sixteen bytes to a row, with a shorter last one: 40 bytes give rows of 16, 16 and 8.
        // Each row starts with its own memory address, so a dump from 0x0100 has its third row at
        // 0x0120.
        for (size_t row = 0; row < data.size(); row += 16) {
            size_t n = std::min<size_t>(16, data.size() - row);
            std::cout << HexNumber(address + row, 4).substr(2) << "  "
                      << ToHex(data.data() + row, n) << "\n";
        }
    });
    return kExitOk;
}

// Collects and checks all the bytes before the session is opened, so a usage error leaves the card
// untouched. When both hex data and a file are given, the file is used and the data is not even
// parsed.
int RunNvramWrite(const Globals& globals, const NvramOptions& options) {
    uint32_t address = NvramAddress(options);
    Bytes data;
    if (!options.file.empty()) {
        std::ifstream in(options.file, std::ios::binary);
        if (!in) Fail(kExitFile, "cannot read " + options.file);
        // These iterators take the raw characters of the stream. Formatted extraction would skip
        // bytes that look like white space, such as 0x20 or 0x0A, and shift all that follows.
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        data = ParseHex(options.data, "data");
    }
    // Neither argument is marked as required, since each can stand in for the other, so their
    // absence has to be caught here. An empty input file ends here too.
    if (data.empty()) UsageError("nothing to write: give hex data or --file");
    // Tested before anything is written, so a block that is too long is refused whole. At 0xFFFE
    // two bytes fit, and a third is an error.
    if (data.size() > kNvramSize - address)
        UsageError(std::to_string(data.size()) + " bytes at " + HexNumber(address, 4) +
                   " run past the end of the 64 KiB memory");
    Session session(globals.interfaceIndex);
    WriteNvram(session.handle(), address, data);
    Emit(globals,
         json{{"interface", session.index()}, {"address", address}, {"length", data.size()}}, [&] {
             std::cout << data.size() << " bytes written to NVRAM " << HexNumber(address, 4)
                       << "\n";
         });
    return kExitOk;
}

// Why the virtual card refuses its NVRAM file (OLVANTRA_VCARD_NVRAM), for a failed transfer's
// message; empty when there is no such setting or the file is fine.
std::string NvramFileProblem() {
    const char* file = std::getenv("OLVANTRA_VCARD_NVRAM");
    olvp::KeptFile kept;
    std::string reason;
    // The order of the tests counts: the pointer is checked before it is read, and the file is
    // examined only when a name is set. The reason is used only after the check has returned
    // false.
    if (file == nullptr || *file == '\0' || vcard::CheckNvramFile(file, kept, reason)) return "";
    return " (the NVRAM file " + std::string(file) + " cannot be used: " + reason + ")";
}

} // namespace

// Moves the bytes in ascending pieces: 600 bytes from 0x0100 are read as 255 at 0x0100, 255 at
// 0x01FF and 90 at 0x02FE. A length of 0 makes no call and returns an empty result. The caller
// keeps address + length within 64 KiB, because the two location bytes drop any higher bits.
Bytes ReadNvram(void* handle, uint32_t address, size_t length) {
    Bytes data(length);
    for (size_t done = 0; done < length;) {
        size_t n = std::min(kNvramChunk, length - done);
        uint32_t at = address + static_cast<uint32_t>(done);
        unsigned char got = 0;
        Require(OL_VTReadNvram(handle, static_cast<unsigned char>(at >> 8),
                               static_cast<unsigned char>(at & 0xFF), static_cast<unsigned char>(n),
                               data.data() + done, &got) == 1,
                "OL_VTReadNvram", " at " + HexNumber(at, 4) + NvramFileProblem());
        // The call can report success and still deliver fewer bytes. Without this test the rest of
        // the piece would keep the zeros that the buffer was created with and pass for memory
        // contents.
        if (got != n)
            Fail(kExitRefused, "OL_VTReadNvram at " + HexNumber(at, 4) + " delivered " +
                                   std::to_string(got) + " of " + std::to_string(n) + " bytes");
        done += n;
    }
    return data;
}

// Splits the data just as ReadNvram does and has the same limit on address plus length. The pieces
// are separate transfers: when a later one fails, the earlier ones have already been written.
void WriteNvram(void* handle, uint32_t address, const Bytes& data) {
    for (size_t done = 0; done < data.size();) {
        size_t n = std::min(kNvramChunk, data.size() - done);
        uint32_t at = address + static_cast<uint32_t>(done);
        // The data is const, so each piece is copied into a buffer of its own whose pointer is
        // not.
        Bytes chunk(data.begin() + static_cast<long>(done),
                    data.begin() + static_cast<long>(done + n));
        Require(OL_VTWriteNvram(handle, static_cast<unsigned char>(at >> 8),
                                static_cast<unsigned char>(at & 0xFF),
                                static_cast<unsigned char>(n), chunk.data()) == 1,
                "OL_VTWriteNvram", " at " + HexNumber(at, 4) + NvramFileProblem());
        done += n;
    }
}

// Asks each question independently and goes on after a failure, so the result has all its
// top-level keys and a null where no answer came. The caller has to look at the failures, as
// nothing else signals them.
json ReadInfo(void* handle, std::vector<std::string>* failures) {
    // Records the failure and returns the null that is stored in place of the value. It is called
    // only in the failing branch of each query, so a successful one adds nothing to the list.
    auto failed = [&](const std::string& what) {
        failures->push_back(what + " failed");
        return json();
    };
    json info;
    _sOL_VT_API_VERSION version{};
    info["apiVersion"] =
        OL_VTGetApiVersion(handle, &version) == 1
            ? json{{"major", version.majorVersion}, {"minor", version.minorVersion}}
            : failed("OL_VTGetApiVersion");
    unsigned char tuners = 0;
    bool haveTuners = OL_VTGetTunerNumber(handle, &tuners) == 1;
    info["tunerCount"] = haveTuners ? json(tuners) : failed("OL_VTGetTunerNumber");
    json tunerList = json::array();
    // Without a tuner count the list stays empty and no tuner is asked. A single tuner that fails
    // gets a null type, and the next ones are still queried.
    for (unsigned t = 0; haveTuners && t < tuners; ++t) {
        unsigned char type = 0;
        json entry = {{"tuner", t}};
        entry["diseqcType"] = OL_VTGetDiseqcType(handle, static_cast<unsigned char>(t), &type) == 1
                                  ? json(type)
                                  : failed("OL_VTGetDiseqcType for tuner " + std::to_string(t));
        tunerList.push_back(entry);
    }
    info["tuners"] = tunerList;
    unsigned char filters = 0;
    info["filterCount"] = OL_VTGetFilterNumber(handle, &filters) == 1
                              ? json(filters)
                              : failed("OL_VTGetFilterNumber");
    // The raw features byte is kept beside the two flags decoded from its lowest bits: a value of
    // 3 sets both, a value of 2 only csaDescrambling.
    sOL_IntelligentProperties intelligent{};
    info["intelligentProperties"] =
        OL_VTGetOrlemIntelligentProperties(handle, &intelligent) == 1
            ? json{{"profileFilters", intelligent.profileFilters},
                   {"autoDescramblers", intelligent.autoDescramblers},
                   {"features", intelligent.features},
                   {"sectionFiltering", (intelligent.features & 1) != 0},
                   {"csaDescrambling", (intelligent.features & 2) != 0}}
            : failed("OL_VTGetOrlemIntelligentProperties");
    unsigned char descramblers = 0;
    info["descramblerCount"] = OL_VTGetDescramblerNumber(handle, &descramblers) == 1
                                   ? json(descramblers)
                                   : failed("OL_VTGetDescramblerNumber");
    unsigned char readers = 0;
    info["smartCardReaders"] = OL_VTGetSmartCardReaderNumber(handle, &readers) == 1
                                   ? json(readers)
                                   : failed("OL_VTGetSmartCardReaderNumber");
    _sOL_SPL_GET_PROTOCOL_VERSION_HDRES protocol{};
    if (OL_FwInterface_GetProtocolVersion(handle, &protocol) == 1)
        info["firmwareProtocolVersion"] =
            json{{"major", protocol.version[0]}, {"minor", protocol.version[1]}};
    else
        info["firmwareProtocolVersion"] = failed("OL_FwInterface_GetProtocolVersion");
    return info;
}

// Expects the merged object that RunInfo builds; the result of ReadInfo alone lacks the two
// interface numbers printed first.
void PrintInfo(const json& info) {
    auto value = [](const json& v) {
        return v.is_null() ? std::string("unavailable") : std::to_string(v.get<unsigned>());
    };
    // Pads the name to 26 columns: "tuners" is followed by 20 spaces. A name of 26 or more
    // characters gets a single space, which also keeps the unsigned subtraction from wrapping.
    auto line = [](const std::string& name, const std::string& text) {
        std::cout << "  " << name << std::string(name.size() < 26 ? 26 - name.size() : 1, ' ')
                  << text << "\n";
    };
    auto pair = [](const json& v) {
        return v.is_null() ? std::string("unavailable")
                           : std::to_string(v["major"].get<unsigned>()) + "." +
                                 std::to_string(v["minor"].get<unsigned>());
    };
    std::cout << "interface " << info["interface"].get<unsigned>() << " of "
              << info["interfaces"].get<unsigned>() << "\n";
    line("API version", pair(info["apiVersion"]));
    line("tuners", value(info["tunerCount"]));
    for (const json& tuner : info["tuners"])
        line("  tuner " + std::to_string(tuner["tuner"].get<unsigned>()) + " DiSEqC type",
             value(tuner["diseqcType"]));
    line("filters", value(info["filterCount"]));
    const json& intelligent = info["intelligentProperties"];
    // When the properties could not be read, their three lines are left out, as there is no object
    // to take the fields from.
    if (!intelligent.is_null()) {
        line("  profile filters", value(intelligent["profileFilters"]));
        line("  automatic descramblers", value(intelligent["autoDescramblers"]));
        line("  features",
             std::string(intelligent["sectionFiltering"].get<bool>() ? "section filtering" : "") +
                 (intelligent["csaDescrambling"].get<bool>() ? ", DVB-CSA" : ""));
    }
    line("descramblers", value(info["descramblerCount"]));
    line("smart-card readers", value(info["smartCardReaders"]));
    line("firmware protocol", pair(info["firmwareProtocolVersion"]));
}

// Registers each subcommand with the action to run for it. The actions hold globals by reference
// and read it only when they run, so it must outlive the command list and may be filled by parsing
// in the meantime.
void AddDeviceCommands(CLI::App& app, Globals& globals, Commands& commands) {
    CLI::App* list = app.add_subcommand("list", "the receiver interfaces present");
    commands.push_back({list, [&globals] { return RunList(globals); }});

    CLI::App* info = app.add_subcommand(
        "info", "API version, tuners, filters, descramblers, DiSEqC type, firmware protocol");
    commands.push_back({info, [&globals] { return RunInfo(globals); }});
}

void AddMemoryAndNdisCommands(CLI::App& app, Globals& globals, Commands& commands) {
    // CLI11 stores parsed text through references to these members, after this function has
    // returned. The action's copy of the shared pointer keeps the structure alive until then.
    auto ndis = std::make_shared<NdisOptions>();
    CLI::App* ndisCommand = app.add_subcommand(
        "ndis", "switch the card's network (NDIS) driver on or off (registry value LoadNdis)");
    // RunNdis treats every word but "on" as off, so this check is what stops a mistyped state from
    // switching the driver off.
    ndisCommand->add_option("state", ndis->state, "on or off")
        ->required()
        ->check(CLI::IsMember({"on", "off"}));
    commands.push_back({ndisCommand, [&globals, ndis] { return RunNdis(globals, *ndis); }});

    CLI::App* nvram = app.add_subcommand("nvram", "read or write the card's non-volatile memory");
    // Exactly one of read and write must follow; "nvram" alone is a parse error.
    nvram->require_subcommand(1);
    auto read = std::make_shared<NvramOptions>();
    CLI::App* readCommand = nvram->add_subcommand("read", "read LENGTH bytes at ADDRESS");
    readCommand->add_option("address", read->address, "address, 0 to 0xFFFF")->required();
    readCommand->add_option("length", read->length, "number of bytes")->required();
    readCommand->add_option("-o,--out", read->file, "write the bytes to this file");
    commands.push_back({readCommand, [&globals, read] { return RunNvramRead(globals, *read); }});
    // The write command has its own options structure, so its address and file are never shared
    // with those of the read command.
    auto write = std::make_shared<NvramOptions>();
    CLI::App* writeCommand =
        nvram->add_subcommand("write", "write hex bytes (or a file) at ADDRESS");
    writeCommand->add_option("address", write->address, "address, 0 to 0xFFFF")->required();
    writeCommand->add_option("data", write->data, "hex bytes, e.g. \"DE AD BE EF\"");
    writeCommand->add_option("--file", write->file, "write this file's bytes");
    commands.push_back(
        {writeCommand, [&globals, write] { return RunNvramWrite(globals, *write); }});
}

} // namespace olvt
