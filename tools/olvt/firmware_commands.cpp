// reg and i2c: the firmware interface's register and I2C commands.
//
// The entries' bytes, as the virtual card's firmware reads them:
//   register read    address (2 bytes); one value byte per register
//   register write   bits to change (FF: the whole register), address (2 bytes), value
//   I2C read/write   device address (8-bit form), offset high, offset low, length
#include <algorithm>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "OLVantraApi.h"
#include "common.h"

namespace olvt {

namespace {

// The arguments as typed: plain addresses for a read, assignments for a write.
struct RegisterOptions {
    std::vector<std::string> items;
};

// The range is that of uint16_t, so the cast loses nothing.
uint16_t RegisterAddress(const std::string& text) {
    return static_cast<uint16_t>(ParseNumber(text, 0, 0xFFFF, "register address"));
}

json RegisterJson(uint16_t address, unsigned value) {
    return json{{"address", address}, {"value", value}};
}

// Reads all the registers with one command. Every address is parsed before the session is opened,
// so a mistyped one ends the command before the card is involved.
int RunRegisterRead(const Globals& globals, const RegisterOptions& options) {
    // The request counts its entries in one byte, where 256 would become 0.
    if (options.items.size() > 255) UsageError("at most 255 registers in one read");
    _sOL_SPL_READ_REGISTER_HDREQ request{};
    _sOL_SPL_READ_REGISTER_HDRES response{};
    request.count = static_cast<unsigned char>(options.items.size());
    for (size_t i = 0; i < options.items.size(); ++i)
        request.entries[i].address = RegisterAddress(options.items[i]);
    // The response is told how many values to expect before the call. They come back in the order
    // of the request, so values[i] belongs to entries[i].
    response.count = request.count; // one value byte per register
    Session session(globals.interfaceIndex);
    Require(OL_FwInterface_ReadRegister(session.handle(), &request, &response) == 1,
            "OL_FwInterface_ReadRegister");
    json registers = json::array();
    for (size_t i = 0; i < options.items.size(); ++i)
        registers.push_back(RegisterJson(request.entries[i].address, response.values[i]));
    Emit(globals, json{{"interface", session.index()}, {"registers", registers}}, [&] {
        for (const json& r : registers)
            std::cout << HexNumber(r["address"].get<unsigned>(), 4) << "  "
                      << HexNumber(r["value"].get<unsigned>(), 2) << "\n";
    });
    return kExitOk;
}

// Builds one request from all the assignments and sends it once. An error in the last item
// therefore stops the whole command before any register is written.
int RunRegisterWrite(const Globals& globals, const RegisterOptions& options) {
    if (options.items.size() > 255) UsageError("at most 255 registers in one write");
    _sOL_SPL_WRITE_REGISTER_HDREQ request{};
    request.count = static_cast<unsigned char>(options.items.size());
    json registers = json::array();
    for (size_t i = 0; i < options.items.size(); ++i) {
        // ADDRESS=VALUE or ADDRESS=VALUE/MASK
        const std::string& item = options.items[i];
        // "0x0100=0x5A/0x0F" splits into address 0x0100, value 0x5A and mask 0x0F, which go to
        // word1, byte3 and byte0. The address is cut off at the first equals sign.
        size_t equals = item.find('=');
        if (equals == std::string::npos)
            UsageError("register write \"" + item + "\": give ADDRESS=VALUE");
        std::string value = item.substr(equals + 1);
        // Without a slash every bit of the register is replaced.
        std::string mask = "0xFF";
        size_t slash = value.find('/');
        if (slash != std::string::npos) {
            // The mask is taken first, because the next line cuts it off the string that it is
            // read from.
            mask = value.substr(slash + 1);
            value = value.substr(0, slash);
        }
        _sOL_SPL_WRITE_REGISTER_ENTRY& entry = request.entries[i];
        entry.byte0 = static_cast<unsigned char>(ParseNumber(mask, 0, 0xFF, "register mask"));
        entry.word1 = RegisterAddress(item.substr(0, equals));
        entry.byte3 = static_cast<unsigned char>(ParseNumber(value, 0, 0xFF, "register value"));
        json r = RegisterJson(entry.word1, entry.byte3);
        r["mask"] = entry.byte0;
        registers.push_back(r);
    }
    Session session(globals.interfaceIndex);
    Require(OL_FwInterface_WriteRegister(session.handle(), &request) == 1,
            "OL_FwInterface_WriteRegister",
            " (a register below 0x0100 is read only on the "
            "virtual card)");
    Emit(globals, json{{"interface", session.index()}, {"registers", registers}}, [&] {
        std::cout << registers.size() << " register" << (registers.size() == 1 ? "" : "s")
                  << " written\n";
    });
    return kExitOk;
}

// Shared by both directions: length is filled only for a read and data only for a write. The
// numbers are parsed when the command runs.
struct I2cOptions {
    std::string device;
    std::string offset;
    std::string length;
    std::string data;
};

// Reads one block with a single request entry. The length is limited to what its one-byte field
// can hold, and 0 is refused.
int RunI2cRead(const Globals& globals, const I2cOptions& options) {
    auto device =
        static_cast<unsigned char>(ParseNumber(options.device, 0, 0xFF, "device address"));
    auto offset = static_cast<uint16_t>(ParseNumber(options.offset, 0, 0xFFFF, "offset"));
    auto length = static_cast<unsigned char>(ParseNumber(options.length, 1, 255, "length"));
    _sOL_SPL_I2CREAD_HDREQ request{};
    request.count = 1;
    // The offset is split with its high byte first: 0x0123 is sent as 0x01, 0x23.
    request.entries[0] = OL_I2CREAD{device, static_cast<unsigned char>(offset >> 8),
                                    static_cast<unsigned char>(offset & 0xFF), length};
    auto response = std::make_unique<_sOL_SPL_I2CREAD_HDRES>();
    OL_ULONG got = 0;
    Session session(globals.interfaceIndex);
    // The size covers one byte more than the data, so a read of 16 bytes asks for 17. The check on
    // the delivered count uses the same sum.
    Require(
        OL_FwInterface_I2C_Read(session.handle(), &request, response.get(), 1u + length, &got) == 1,
        "OL_FwInterface_I2C_Read",
        " (no acknowledge from device " + HexNumber(device, 2) + " at " + HexNumber(offset, 4) +
            "?)");
    // The response was created zero-filled, so a short delivery has to fail here, or the missing
    // bytes would be shown as zeros read from the device.
    if (got < 1u + length)
        Fail(kExitRefused, "OL_FwInterface_I2C_Read delivered " + std::to_string(got) + " of " +
                               std::to_string(1u + length) + " bytes");
    Bytes data(response->data, response->data + length);
    Emit(globals,
         json{{"interface", session.index()},
              {"device", device},
              {"offset", offset},
              {"length", length},
              {"data", ToHex(data)}},
         [&] {
             std::cout << "I2C " << HexNumber(device, 2) << " at " << HexNumber(offset, 4) << ": "
                       << ToHex(data) << "\n";
         });
    return kExitOk;
}

// Sends one block with a single request entry. The data is checked before the session is opened,
// and its limit of 255 comes from the one-byte length field.
int RunI2cWrite(const Globals& globals, const I2cOptions& options) {
    auto device =
        static_cast<unsigned char>(ParseNumber(options.device, 0, 0xFF, "device address"));
    auto offset = static_cast<uint16_t>(ParseNumber(options.offset, 0, 0xFFFF, "offset"));
    Bytes data = ParseHex(options.data, "data");
    if (data.empty() || data.size() > 255) UsageError("data: 1 to 255 bytes");
    auto request = std::make_unique<_sOL_SPL_I2CWRITE_HDREQ>();
    request->count = 1;
    request->entries[0] = device;
    request->entries[1] = static_cast<unsigned char>(offset >> 8);
    request->entries[2] = static_cast<unsigned char>(offset & 0xFF);
    request->entries[3] = static_cast<unsigned char>(data.size());
    // The data follows the four header bytes directly. Writing DE AD at offset 0x0010 of device
    // 0xA0 fills the entries with A0 00 10 02 DE AD.
    std::copy(data.begin(), data.end(), request->entries + 4);
    Session session(globals.interfaceIndex);
    // The size is the count byte, the four header bytes and the data, so two data bytes make 7.
    // Only the used part of the structure is passed as the request.
    Require(OL_FwInterface_I2C_Write(session.handle(), request.get(),
                                     static_cast<OL_ULONG>(1 + 4 + data.size())) == 1,
            "OL_FwInterface_I2C_Write",
            " (no acknowledge from device " + HexNumber(device, 2) + " at " + HexNumber(offset, 4) +
                "?)");
    Emit(globals,
         json{{"interface", session.index()},
              {"device", device},
              {"offset", offset},
              {"length", data.size()}},
         [&] {
             std::cout << data.size() << " bytes written to I2C " << HexNumber(device, 2) << " at "
                       << HexNumber(offset, 4) << "\n";
         });
    return kExitOk;
}

} // namespace

// Sets up the two command groups and their actions. The actions refer to globals, which must
// outlive them, and read it only when they run.
void AddFirmwareCommands(CLI::App& app, Globals& globals, Commands& commands) {
    CLI::App* reg = app.add_subcommand("reg", "read or write the card's registers");
    reg->require_subcommand(1);
    // Parsing fills this structure after the function has returned; the action shares ownership
    // and so keeps it alive.
    auto read = std::make_shared<RegisterOptions>();
    CLI::App* readCommand = reg->add_subcommand("read", "read registers: ADDRESS...");
    // Bound to a vector, the option takes any number of addresses, and being required it takes at
    // least one, so a request is never empty. The upper limit is checked in RunRegisterRead.
    readCommand->add_option("address", read->items, "register addresses, 0 to 0xFFFF")->required();
    commands.push_back({readCommand, [&globals, read] { return RunRegisterRead(globals, *read); }});
    auto write = std::make_shared<RegisterOptions>();
    CLI::App* writeCommand =
        reg->add_subcommand("write", "write registers: ADDRESS=VALUE[/MASK]... in one command");
    // Each assignment is stored as plain text; its form is checked only when RunRegisterWrite
    // splits it.
    writeCommand->add_option("assignment", write->items, "e.g. 0x0100=0x5A")->required();
    commands.push_back(
        {writeCommand, [&globals, write] { return RunRegisterWrite(globals, *write); }});

    CLI::App* i2c = app.add_subcommand("i2c", "read or write a device on the card's I2C bus");
    // As with reg, one of the two subcommands must be named.
    i2c->require_subcommand(1);
    auto i2cRead = std::make_shared<I2cOptions>();
    CLI::App* i2cReadCommand =
        i2c->add_subcommand("read", "read LENGTH bytes: DEVICE OFFSET LENGTH");
    i2cReadCommand->add_option("device", i2cRead->device, "8-bit device address, e.g. 0xA0")
        ->required();
    i2cReadCommand->add_option("offset", i2cRead->offset, "offset in the device")->required();
    i2cReadCommand->add_option("length", i2cRead->length, "1 to 255 bytes")->required();
    commands.push_back(
        {i2cReadCommand, [&globals, i2cRead] { return RunI2cRead(globals, *i2cRead); }});
    // A separate structure from that of the read, so neither command sees the other's arguments.
    auto i2cWrite = std::make_shared<I2cOptions>();
    CLI::App* i2cWriteCommand = i2c->add_subcommand("write", "write hex bytes: DEVICE OFFSET DATA");
    i2cWriteCommand->add_option("device", i2cWrite->device, "8-bit device address, e.g. 0xA0")
        ->required();
    i2cWriteCommand->add_option("offset", i2cWrite->offset, "offset in the device")->required();
    i2cWriteCommand->add_option("data", i2cWrite->data, "hex bytes")->required();
    commands.push_back(
        {i2cWriteCommand, [&globals, i2cWrite] { return RunI2cWrite(globals, *i2cWrite); }});
}

} // namespace olvt
