// olvt service status|start|stop: the card service (olvcardd) that shares the virtual card
// among the user's processes. The device manager's functions for it are looked up at run time,
// as another device manager need not have them.
#include <dlfcn.h>
#include <iostream>
#include <map>
#include <string>

#include <CLI/CLI.hpp>

#include "OLVirtualCard.h"
#include "common.h"

namespace olvt {
namespace {

using StatusFunction = decltype(&OLVC_ServiceStatus);
using StopFunction = decltype(&OLVC_ServiceStop);

template <typename Function> Function Find(const char* name) {
    auto function = reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
    if (function == nullptr)
        Fail(kExitRefused, std::string("this device manager has no card service (") + name + ")");
    return function;
}

// The service's NAME=VALUE lines; settings gather under "setting".
json ParseState(const std::string& text) {
    json state = json::object();
    json settings = json::object();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string name = line.substr(0, equals), value = line.substr(equals + 1);
        if (name == "setting") {
            size_t inner = value.find('=');
            if (inner != std::string::npos)
                settings[value.substr(0, inner)] = value.substr(inner + 1);
        } else if (name == "pid" || name == "connections" || name == "idle_exit_seconds" ||
                   name == "cards") {
            state[name] = std::stoul(value);
        } else {
            state[name] = value;
        }
    }
    state["settings"] = settings;
    return state;
}

int ShowStatus(const Globals& globals, bool start) {
    auto status = Find<StatusFunction>(start ? "OLVC_ServiceStart" : "OLVC_ServiceStatus");
    char text[4096];
    bool running = status(text, sizeof text) == 0;
    json result = running ? ParseState(text) : json{{"reason", text}};
    result["running"] = running;
    Emit(globals, result, [&] {
        if (!running) {
            std::cout << "card service: not running (" << text << ")\n";
            return;
        }
        std::cout << "card service: running, pid " << result.value("pid", 0u) << ", started by "
                  << result.value("started_by", std::string("?")) << "\n";
        std::cout << "  socket      " << result.value("socket", std::string()) << "\n";
        std::cout << "  sessions    " << result.value("connections", 0u) << " connection(s) open, "
                  << result.value("cards", 0u) << " card(s)\n";
        std::cout << "  idle exit   after " << result.value("idle_exit_seconds", 0u)
                  << " s without a connection\n";
        std::cout << "  settings    the service's, read when it started; every process gets its "
                     "card:\n";
        if (result["settings"].empty()) std::cout << "              none (the built-in card)\n";
        for (auto& [name, value] : result["settings"].items())
            std::cout << "              " << name << "=" << value.get<std::string>() << "\n";
    });
    return running ? kExitOk : kExitRefused;
}

} // namespace

void AddServiceCommands(CLI::App& app, Globals& globals, Commands& commands) {
    CLI::App* service = app.add_subcommand(
        "service", "the card service that shares the virtual card among processes: status, "
                   "start, stop");
    service->require_subcommand(1);
    CLI::App* status = service->add_subcommand(
        "status", "whether the service runs, its pid, sessions and card settings (exit 1: none)");
    commands.push_back({status, [&globals] { return ShowStatus(globals, false); }});
    CLI::App* start = service->add_subcommand("start", "start it now (an open starts it anyway)");
    commands.push_back({start, [&globals] { return ShowStatus(globals, true); }});
    CLI::App* stop = service->add_subcommand(
        "stop", "stop it: every session ends, the card's state goes; the next open starts anew");
    commands.push_back({stop, [&globals] {
                            auto stopService = Find<StopFunction>("OLVC_ServiceStop");
                            int status = stopService();
                            Require(status == 0, "stopping the card service");
                            Emit(globals, json{{"running", false}},
                                 [] { std::cout << "card service: stopped\n"; });
                            return kExitOk;
                        }});
}

} // namespace olvt
