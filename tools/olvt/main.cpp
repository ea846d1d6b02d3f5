// olvt: the OLVantra receiver card from the command line, over the library's public API.
#include <cstdlib>
#include <exception>
#include <iostream>

#include <CLI/CLI.hpp>

#include "common.h"

namespace olvt {
void AddServiceCommands(CLI::App& app, Globals& globals, Commands& commands); // service_commands.cpp
}

namespace {

const char kFooter[] =
    R"(Every command works on interface 0 unless -i/--interface names another one.
The virtual card (the default device) is shared by every process through the card service,
whose state lives until it stops (olvt service status); commands that need a locked tuner
(capture, psi, monitor) tune it first.

Exit codes: 0 success, 1 an operation was refused or failed, 2 bad command line (unknown
option, bad hex, value out of range), 3 no such interface or it could not be opened, 4 a file
could not be read or written, 5 no lock, data or table within the time allowed.
Start with: olvt tour        More: docs/olvt.md)";

// Switches on the device manager's command trace before the library sends its first command:
// the trace reads its setting once, at the first command.
void SetUpTrace(const olvt::Globals& globals) {
    if (!globals.traceFile.empty())
        setenv("OLVANTRA_TRACE", globals.traceFile.c_str(), 1);
    else if (globals.trace)
        setenv("OLVANTRA_TRACE", "stderr", 1);
}

} // namespace

int main(int argc, char** argv) {
    olvt::Globals globals;
    olvt::Commands commands;
    CLI::App app{"olvt: see the OLVantra receiver card work, script it, and learn how the "
                 "OLVantraApi library reads it.",
                 "olvt"};
    app.footer(kFooter);
    app.fallthrough();
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("olvt 1.1.0"));
    app.add_option("-i,--interface", globals.interfaceIndex, "receiver interface index (0)")
        ->check(CLI::Range(0, 255));
    app.add_flag("--json", globals.json, "print the result as one JSON document on stdout");
    app.add_flag("--trace", globals.trace,
                 "print every command the library sends, decoded, on stderr (keywords redacted)");
    app.add_option("--trace-file", globals.traceFile, "append the command trace to this file");
    app.add_flag("--progress", globals.progress,
                 "show the capture progress bar even when stderr is not a terminal");

    olvt::AddTourCommand(app, globals, commands);
    olvt::AddDeviceCommands(app, globals, commands);
    olvt::AddTunerCommands(app, globals, commands);
    olvt::AddCaptureCommands(app, globals, commands);
    olvt::AddCardCommands(app, globals, commands);
    olvt::AddMemoryAndNdisCommands(app, globals, commands);
    olvt::AddFirmwareCommands(app, globals, commands);
    olvt::AddServiceCommands(app, globals, commands);
    olvt::AddServeCommand(app, globals, commands);

    if (argc == 1) {
        std::cout << app.help();
        return olvt::kExitOk;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return olvt::kExitOk;
    } catch (const CLI::CallForAllHelp&) {
        std::cout << app.help("", CLI::AppFormatMode::All);
        return olvt::kExitOk;
    } catch (const CLI::CallForVersion&) {
        std::cout << "olvt 1.1.0\n";
        return olvt::kExitOk;
    } catch (const CLI::ParseError& error) {
        // Help asked of a subcommand comes through here too.
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success))
            return app.exit(error);
        std::vector<std::string> unknown = app.remaining();
        if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr && !unknown.empty())
            std::cerr << "olvt: unknown command or argument \"" << unknown.front()
                      << "\" (see olvt --help)\n";
        else
            std::cerr << "olvt: " << error.what() << " (see olvt --help)\n";
        return olvt::kExitUsage;
    }

    SetUpTrace(globals);
    try {
        for (const olvt::Command& command : commands)
            if (command.app->parsed()) return command.run();
        std::cerr << "olvt: no command given (see olvt --help)\n";
        return olvt::kExitUsage;
    } catch (const olvt::Failure& failure) {
        std::cout.flush();
        std::cerr << "olvt: " << failure.what() << '\n';
        return failure.exitCode();
    } catch (const std::exception& error) {
        std::cerr << "olvt: internal error: " << error.what() << '\n';
        return olvt::kExitInternal;
    }
}
