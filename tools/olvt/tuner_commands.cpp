// tune, status and monitor: the tuner operations of the library.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>

#include "tuner.h"

namespace olvt {

namespace {

struct Coding {
    const char* name;
    unsigned char value;
};

const Coding kPolarisations[] = {{"h", 0}, {"v", 1}, {"l", 2}, {"r", 3}};
const Coding kModulations[] = {{"qpsk", 0}, {"8psk", 1}};
const Coding kFecs[] = {{"auto", 0}, {"1/2", 1}, {"2/3", 2}, {"3/4", 3},
                        {"5/6", 4},  {"7/8", 5}, {"8/9", 6}, {"9/10", 7}};

template <size_t N>
unsigned char Pick(const Coding (&codings)[N], const std::string& text, const char* what) {
    for (const Coding& coding : codings)
        if (text == coding.name) return coding.value;
    std::string names;
    for (const Coding& coding : codings)
        names += std::string(names.empty() ? "" : ", ") + coding.name;
    UsageError(std::string(what) + ": \"" + text + "\" is not one of " + names);
}

template <size_t N> std::string Name(const Coding (&codings)[N], unsigned value) {
    for (const Coding& coding : codings)
        if (coding.value == value) return coding.name;
    return std::to_string(value);
}

// "11778MHz", "11778.5 MHz", "11778000kHz" or a plain number of kHz.
uint32_t ParseFrequencyKhz(const std::string& text) {
    std::string number = text;
    double scale = 1;
    auto strip = [&](const char* unit, double factor) {
        std::string suffix = unit;
        if (number.size() > suffix.size()) {
            std::string tail = number.substr(number.size() - suffix.size());
            for (char& c : tail)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (tail == suffix) {
                number = number.substr(0, number.size() - suffix.size());
                while (!number.empty() && number.back() == ' ')
                    number.pop_back();
                scale = factor;
                return true;
            }
        }
        return false;
    };
    if (!strip("mhz", 1000) && !strip("khz", 1) && !strip("ghz", 1000000)) scale = 1;
    char* end = nullptr;
    double value = std::strtod(number.c_str(), &end);
    if (number.empty() || end == nullptr || *end != '\0' || !(value > 0))
        UsageError("--frequency: \"" + text + "\" is not a frequency (e.g. 11778MHz or 1178000)");
    double khz = std::round(value * scale);
    if (khz > 4294967295.0) UsageError("--frequency: " + text + " is too high");
    return static_cast<uint32_t>(khz);
}

std::string Mhz(uint64_t khz) {
    char text[32];
    if (khz % 1000 == 0)
        std::snprintf(text, sizeof text, "%llu MHz", static_cast<unsigned long long>(khz / 1000));
    else
        std::snprintf(text, sizeof text, "%.3f MHz", static_cast<double>(khz) / 1000.0);
    return text;
}

json Properties(void* handle, unsigned tuner) {
    sOL_TunerProperties properties{};
    Require(OL_VTGetTunerAndLnbProperties(handle, static_cast<unsigned char>(tuner), &properties) ==
                1,
            "OL_VTGetTunerAndLnbProperties", " for tuner " + std::to_string(tuner));
    return json{{"minFrequency", properties.minFrequency},
                {"maxFrequency", properties.maxFrequency},
                {"minSymbolRate", properties.minSymbolRate},
                {"maxSymbolRate", properties.maxSymbolRate},
                {"lnbLowOscillator", properties.lnbLowOscillator},
                {"lnbHighOscillator", properties.lnbHighOscillator},
                {"lnbSwitchFrequency", properties.lnbSwitchFrequency}};
}

json Power(void* handle, unsigned tuner) {
    int power = 0;
    int millivolts = 0;
    bool ok = OL_VTTunerGetPower(handle, static_cast<unsigned char>(tuner), 0, &power) == 1;
    json result = {{"powered", ok ? json(power != 0) : json(nullptr)}};
    if (OL_VTTunerGetPower(handle, static_cast<unsigned char>(tuner), 1, &millivolts) == 1)
        result["lnbMillivolts"] = millivolts;
    return result;
}

int RunTune(const Globals& globals, const TuneOptions& options) {
    Session session(globals.interfaceIndex);
    json status = Tune(session.handle(), options);
    json result = {{"interface", session.index()},
                   {"tuner", options.tuner},
                   {"param", TunerParamJson(MakeTunerParam(options))},
                   {"status", status},
                   {"signal", ReadSignal(session.handle(), options.tuner)}};
    Emit(globals, result, [&] {
        std::cout << "tuner " << options.tuner << " tuned to "
                  << Mhz(result["param"]["frequency"].get<uint32_t>()) << ", " << options.symbolRate
                  << " ksym/s, polarisation " << options.polarisation << ", " << options.modulation
                  << ", FEC " << options.fec << "\n"
                  << "  " << DescribeStatus(status) << "\n"
                  << "  " << DescribeSignal(result["signal"]) << "\n";
    });
    return kExitOk;
}

int RunStatus(const Globals& globals, const TuneOptions& options, bool tune) {
    Session session(globals.interfaceIndex);
    if (tune) Tune(session.handle(), options);
    json result = {{"interface", session.index()}, {"tuner", options.tuner}};
    json power = Power(session.handle(), options.tuner);
    result["powered"] = power["powered"];
    if (power.contains("lnbMillivolts")) result["lnbMillivolts"] = power["lnbMillivolts"];
    result["status"] = ReadStatus(session.handle(), options.tuner);
    result["signal"] = ReadSignal(session.handle(), options.tuner);
    result["properties"] = Properties(session.handle(), options.tuner);
    Emit(globals, result, [&] {
        const json& p = result["properties"];
        std::cout << "tuner " << options.tuner << "\n";
        if (result["powered"].is_boolean())
            std::cout << "  power       " << (result["powered"].get<bool>() ? "on" : "off");
        if (result.contains("lnbMillivolts"))
            std::cout << ", LNB " << result["lnbMillivolts"].get<int>() / 1000.0 << " V";
        std::cout << "\n  status      " << DescribeStatus(result["status"]) << "\n"
                  << "  signal      " << DescribeSignal(result["signal"]) << "\n"
                  << "  input       " << Mhz(p["minFrequency"].get<uint32_t>()) << " to "
                  << Mhz(p["maxFrequency"].get<uint32_t>()) << ", "
                  << p["minSymbolRate"].get<uint32_t>() << " to "
                  << p["maxSymbolRate"].get<uint32_t>() << " ksym/s\n"
                  << "  LNB         oscillators " << Mhz(p["lnbLowOscillator"].get<uint32_t>())
                  << " / " << Mhz(p["lnbHighOscillator"].get<uint32_t>()) << ", switch at "
                  << Mhz(p["lnbSwitchFrequency"].get<uint32_t>()) << "\n";
    });
    return kExitOk;
}

int RunMonitor(const Globals& globals, const TuneOptions& options, unsigned count, double seconds,
               double interval) {
    if (count == 0 && seconds <= 0) count = 10;
    Session session(globals.interfaceIndex);
    bool tuned = EnsureLocked(session.handle(), options);
    json samples = json::array();
    double start = Now();
    if (!globals.json)
        std::cout << "tuner " << options.tuner << (tuned ? " (tuned by olvt)" : "")
                  << ": signal every " << interval << " s\n";
    // Readings until --count of them or --seconds have passed, whichever comes first.
    for (unsigned n = 0;; ++n) {
        double elapsed = Now() - start;
        json signal = ReadSignal(session.handle(), options.tuner);
        bool locked = ReadStatus(session.handle(), options.tuner)["locked"].get<bool>();
        json sample = {{"time", std::round(elapsed * 1000) / 1000},
                       {"locked", locked},
                       {"level", signal["level"]},
                       {"levelDbm", signal["levelDbm"]},
                       {"quality", signal["quality"]}};
        if (!globals.json) {
            char line[128];
            std::snprintf(line, sizeof line, "%8.2f s  %-9s %7.1f dBm  quality %3d %%  ", elapsed,
                          locked ? "locked" : "no lock", signal["levelDbm"].get<double>(),
                          signal["quality"].get<int>());
            int bars = signal["quality"].get<int>() / 5;
            std::cout << line << std::string(static_cast<size_t>(bars < 0 ? 0 : bars), '#')
                      << std::endl;
        }
        samples.push_back(sample);
        bool more = (count == 0 || n + 1 < count) &&
                    (seconds <= 0 || Now() - start + interval < seconds + 1e-9);
        if (!more) break;
        SleepSeconds(interval);
    }
    if (globals.json)
        Emit(globals,
             json{{"interface", session.index()}, {"tuner", options.tuner}, {"samples", samples}},
             [] {});
    return kExitOk;
}

} // namespace

void AddTunerOption(CLI::App* command, TuneOptions& options) {
    command->add_option("-t,--tuner", options.tuner, "tuner number (0)")->check(CLI::Range(0, 255));
}

void AddTuneOptions(CLI::App* command, TuneOptions& options) {
    AddTunerOption(command, options);
    command->add_option("-f,--frequency", options.frequency,
                        "transponder frequency: 11778MHz, or kHz as a plain number (11778MHz)");
    command->add_option("-s,--symbol-rate", options.symbolRate, "symbol rate, ksym/s (27500)");
    command->add_option("-p,--polarisation", options.polarisation,
                        "h, v, l (circular left) or r (circular right) (v)");
    command->add_option("-m,--modulation", options.modulation, "qpsk or 8psk (qpsk)");
    command->add_option("--fec", options.fec, "auto, 1/2, 2/3, 3/4, 5/6, 7/8, 8/9 or 9/10 (auto)");
    command->add_option("--tone", options.tone, "22 kHz tone: on or off (left as it is)");
    command->add_option("--lock-timeout", options.timeout, "seconds to wait for lock (5)");
}

sOL_TunerParam MakeTunerParam(const TuneOptions& options) {
    sOL_TunerParam param{};
    param.frequency = ParseFrequencyKhz(options.frequency);
    param.symbolRate = options.symbolRate;
    param.polarisation = Pick(kPolarisations, options.polarisation, "--polarisation");
    param.modulation = Pick(kModulations, options.modulation, "--modulation");
    param.fec = Pick(kFecs, options.fec, "--fec");
    param.inversion = 2; // auto
    param.rollOff = 0;   // 0.35, DVB-S
    param.pilot = 2;     // auto
    return param;
}

json TunerParamJson(const sOL_TunerParam& param) {
    return json{{"frequency", param.frequency},
                {"symbolRate", param.symbolRate},
                {"polarisation", Name(kPolarisations, param.polarisation)},
                {"modulation", Name(kModulations, param.modulation)},
                {"fec", Name(kFecs, param.fec)}};
}

json Tune(void* handle, const TuneOptions& options) {
    sOL_TunerParam param = MakeTunerParam(options);
    int tone = -1;
    if (options.tone == "on")
        tone = 1;
    else if (options.tone == "off")
        tone = 0;
    else if (!options.tone.empty())
        UsageError("--tone: \"" + options.tone + "\" is not on or off");
    auto tuner = static_cast<unsigned char>(options.tuner);
    std::string which = " for tuner " + std::to_string(options.tuner);
    Require(OL_VTTunerSetPower(handle, tuner, 1) == 1, "OL_VTTunerSetPower", which);
    Require(OL_VTTunerInit(handle, tuner) == 1, "OL_VTTunerInit", which);
    if (tone >= 0) Require(OL_VTSetLnb22Khz(handle, tuner, tone) == 1, "OL_VTSetLnb22Khz", which);
    Require(OL_VTSetTuner(handle, tuner, param) == 1, "OL_VTSetTuner", which);
    double deadline = Now() + options.timeout;
    for (;;) {
        json status = ReadStatus(handle, options.tuner);
        if (status["locked"].get<bool>()) return status;
        if (Now() >= deadline)
            Fail(kExitTimeout, "tuner " + std::to_string(options.tuner) + ": no lock on " +
                                   Mhz(param.frequency) + " within " + Seconds(options.timeout));
        SleepSeconds(0.05);
    }
}

bool EnsureLocked(void* handle, const TuneOptions& options) {
    sOL_TunerStatus status{};
    if (OL_VTGetTunerStatus(handle, static_cast<unsigned char>(options.tuner), &status) == 1 &&
        status.locked == 1)
        return false;
    Tune(handle, options);
    return true;
}

json ReadStatus(void* handle, unsigned tuner) {
    sOL_TunerStatus status{};
    Require(OL_VTGetTunerStatus(handle, static_cast<unsigned char>(tuner), &status) == 1,
            "OL_VTGetTunerStatus", " for tuner " + std::to_string(tuner));
    return json{{"locked", status.locked == 1},       {"flags", status.flags},
                {"carrier", (status.flags & 1) != 0}, {"viterbi", (status.flags & 2) != 0},
                {"sync", (status.flags & 4) != 0},    {"powered", (status.flags & 8) != 0}};
}

json ReadSignal(void* handle, unsigned tuner) {
    int level = 0;
    unsigned char quality = 0;
    Require(OL_VTGetSignalLevelAndQuality(handle, static_cast<unsigned char>(tuner), &level,
                                          &quality) == 1,
            "OL_VTGetSignalLevelAndQuality", " for tuner " + std::to_string(tuner));
    // The level is in tenths of dBm on the virtual card.
    return json{{"level", level}, {"levelDbm", level / 10.0}, {"quality", quality}};
}

std::string DescribeStatus(const json& status) {
    std::string text = status["locked"].get<bool>() ? "locked" : "not locked";
    text += " (flags " + HexNumber(status["flags"].get<unsigned>(), 2) + ":";
    const char* names[] = {"carrier", "viterbi", "sync", "powered"};
    bool any = false;
    for (const char* name : names)
        if (status[name].get<bool>()) {
            text += std::string(" ") + name;
            any = true;
        }
    return text + (any ? ")" : " none)");
}

std::string DescribeSignal(const json& signal) {
    char text[96];
    std::snprintf(text, sizeof text, "level %.1f dBm, quality %d %%",
                  signal["levelDbm"].get<double>(), signal["quality"].get<int>());
    return text;
}

void AddTunerCommands(CLI::App& app, Globals& globals, Commands& commands) {
    auto tune = std::make_shared<TuneOptions>();
    CLI::App* tuneCommand = app.add_subcommand(
        "tune", "power, initialise and tune a tuner, wait for lock, show status");
    AddTuneOptions(tuneCommand, *tune);
    commands.push_back({tuneCommand, [&globals, tune] { return RunTune(globals, *tune); }});

    struct StatusOptions {
        TuneOptions tune;
        bool tuneFirst = false;
    };
    auto status = std::make_shared<StatusOptions>();
    CLI::App* statusCommand = app.add_subcommand(
        "status", "a tuner's power, lock, signal level and quality, and its LNB properties");
    AddTuneOptions(statusCommand, status->tune);
    statusCommand->add_flag("--tune", status->tuneFirst, "tune first (with the tuning options)");
    commands.push_back({statusCommand, [&globals, status] {
                            return RunStatus(globals, status->tune, status->tuneFirst);
                        }});

    struct MonitorOptions {
        TuneOptions tune;
        unsigned count = 0;
        double seconds = 0;
        double interval = 0.5;
    };
    auto monitor = std::make_shared<MonitorOptions>();
    CLI::App* monitorCommand = app.add_subcommand(
        "monitor", "live signal monitor, bounded by --count or --seconds (tunes when unlocked)");
    AddTuneOptions(monitorCommand, monitor->tune);
    monitorCommand->add_option("-n,--count", monitor->count,
                               "number of readings (10 without --seconds)");
    monitorCommand->add_option("--seconds", monitor->seconds, "stop after this many seconds")
        ->check(CLI::Range(0.0, 86400.0));
    monitorCommand->add_option("--interval", monitor->interval, "seconds between readings (0.5)")
        ->check(CLI::Range(0.01, 3600.0));
    commands.push_back({monitorCommand, [&globals, monitor] {
                            return RunMonitor(globals, monitor->tune, monitor->count,
                                              monitor->seconds, monitor->interval);
                        }});
}

} // namespace olvt
