// olvt's shared pieces: exit codes and failures, hex and number parsing, the global options,
// the session on one receiver interface, and the output of results as text or JSON.
#ifndef OLVT_COMMON_H
#define OLVT_COMMON_H

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace CLI {
class App;
class Option;
} // namespace CLI

namespace olvt {

using Bytes = std::vector<unsigned char>;
using json = nlohmann::ordered_json;

// Exit codes, documented in docs/olvt.md.
enum Exit : int {
    kExitOk = 0,
    kExitRefused = 1,     // the library, the driver or the card refused or failed an operation
    kExitUsage = 2,       // bad command line: unknown option, bad hex, a value out of range
    kExitNoInterface = 3, // no such receiver interface, or it could not be opened
    kExitFile = 4,        // a file could not be read or written
    kExitTimeout = 5,     // no lock, no data or no table within the time allowed
    kExitInternal = 70,   // a fault of olvt itself
};

// A failure that ends the command: a one-line message on stderr and an exit code.
class Failure : public std::runtime_error {
  public:
    Failure(int exitCode, const std::string& message)
        : std::runtime_error(message), exitCode_(exitCode) {}
    int exitCode() const { return exitCode_; }

  private:
    int exitCode_;
};

[[noreturn]] inline void Fail(int exitCode, const std::string& message) {
    throw Failure(exitCode, message);
}
[[noreturn]] inline void UsageError(const std::string& message) {
    Fail(kExitUsage, message);
}
// Throws kExitRefused with "<operation> failed<detail>" unless ok.
void Require(bool ok, const std::string& operation, const std::string& detail = "");

// Hex bytes: "3B 02 14 50", "3b021450", "3B:02:14:50", "0x3B021450". Separators are spaces,
// colons, commas and dashes; each group holds an even number of digits. Throws kExitUsage
// naming what on anything else.
Bytes ParseHex(const std::string& text, const std::string& what);
// "3B 02 14 50" (upper case, one space between bytes); "" for no bytes.
std::string ToHex(const unsigned char* bytes, size_t length);
inline std::string ToHex(const Bytes& bytes) {
    return ToHex(bytes.data(), bytes.size());
}

// An unsigned number, decimal or 0x hex, within [min, max]; throws kExitUsage naming what.
uint64_t ParseNumber(const std::string& text, uint64_t min, uint64_t max, const std::string& what);
std::string HexNumber(uint64_t value, int digits); // "0x0100"

// Options that every command takes.
struct Globals {
    unsigned interfaceIndex = 0;
    bool json = false;
    bool trace = false;
    std::string traceFile;
    bool progress = false;
};

// A session on one receiver interface: counts the present interfaces, refuses an index beyond
// them and opens it; closes on destruction.
class Session {
  public:
    explicit Session(unsigned interfaceIndex);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void* handle() const { return handle_; }
    unsigned index() const { return index_; }
    unsigned interfaceCount() const { return count_; }
    // Closes now; returns whether OL_VTCloseInterfaceSession reported success.
    bool Close();

  private:
    void* handle_;
    unsigned index_;
    unsigned count_ = 0;
};

// The number of present receiver interfaces.
unsigned CountInterfaces();

// {"interface": index} followed by the members of rest.
json WithInterface(unsigned interfaceIndex, const json& rest);

// Prints a result: its text form now, or under --json keeps it as the command's one document,
// which main prints when the command ends (with an "error" member when it failed).
void Emit(const Globals& globals, const json& result, const std::function<void()>& printText);
// The document that Emit kept (null when none), and where it goes: stdout, or stderr when stdout
// carries a stream (record -o -).
json& PendingDocument();
void SendDocumentsToStderr();
void PrintPendingDocument(const std::string& error, int exitCode);

// SIGINT and SIGTERM set a flag that long-running commands poll, so that they stop between two
// packets and report; StopRequested names the signal (0: none).
void CatchStopSignals();
int StopRequested();

// Seconds since an arbitrary start, for rates and time limits.
double Now();
std::string Seconds(double seconds); // "0.2 s"
void SleepSeconds(double seconds);

// Refuses 0, negative numbers and words for a count, size or time: "give a number above 0".
CLI::Option* Positive(CLI::Option* option);

// Each command file adds its commands to the application: a subcommand and what to run when it
// was chosen. The function returns the exit code.
struct Command {
    CLI::App* app;
    std::function<int()> run;
};
using Commands = std::vector<Command>;

void AddDeviceCommands(CLI::App& app, Globals& globals, Commands& commands);
void AddTunerCommands(CLI::App& app, Globals& globals, Commands& commands);
void AddCaptureCommands(CLI::App& app, Globals& globals, Commands& commands);
void AddCardCommands(CLI::App& app, Globals& globals, Commands& commands);
void AddMemoryAndNdisCommands(CLI::App& app, Globals& globals, Commands& commands);
void AddFirmwareCommands(CLI::App& app, Globals& globals, Commands& commands);
void AddTourCommand(CLI::App& app, Globals& globals, Commands& commands);
void AddReceiverCommands(CLI::App& app, Globals& globals, Commands& commands);
void AddScanCommand(CLI::App& app, Globals& globals, Commands& commands);
void AddServeCommand(CLI::App& app, Globals& globals, Commands& commands);

} // namespace olvt

#endif
