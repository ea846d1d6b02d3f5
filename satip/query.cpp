#include "satip/query.h"

#include <cmath>
#include <cstdio>
#include <map>

namespace satip {

namespace {

template <typename T> struct Name {
    const char* text;
    T value;
};

const Name<Polarisation> kPolarisations[] = {{"h", Polarisation::kHorizontal},
                                             {"v", Polarisation::kVertical},
                                             {"l", Polarisation::kLeft},
                                             {"r", Polarisation::kRight}};
const Name<DeliverySystem> kSystems[] = {{"dvbs", DeliverySystem::kDvbS},
                                         {"dvbs2", DeliverySystem::kDvbS2}};
const Name<Modulation> kModulations[] = {{"qpsk", Modulation::kQpsk}, {"8psk", Modulation::k8Psk}};
const Name<Pilots> kPilots[] = {{"off", Pilots::kOff}, {"on", Pilots::kOn}};
const Name<RollOff> kRollOffs[] = {
    {"0.35", RollOff::k035}, {"0.25", RollOff::k025}, {"0.20", RollOff::k020}};
const Name<unsigned> kFecs[] = {{"12", 12}, {"23", 23}, {"34", 34}, {"35", 35},  {"45", 45},
                                {"56", 56}, {"78", 78}, {"89", 89}, {"910", 910}};

template <typename T, size_t N>
bool Lookup(const Name<T> (&names)[N], std::string_view text, T* value) {
    for (const Name<T>& name : names)
        if (text == name.text) {
            *value = name.value;
            return true;
        }
    return false;
}

template <typename T, size_t N> const char* NameOf(const Name<T> (&names)[N], T value) {
    for (const Name<T>& name : names)
        if (name.value == value) return name.text;
    return "";
}

// A decimal number without sign, at most 9 digits, within [min, max].
bool ParseUnsigned(std::string_view text, uint32_t min, uint32_t max, uint32_t* value) {
    if (text.empty() || text.size() > 9) return false;
    uint32_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        result = result * 10 + static_cast<uint32_t>(c - '0');
    }
    if (result < min || result > max) return false;
    *value = result;
    return true;
}

// MHz with up to three decimals ("10744", "11361.75") to kHz, within the Ku band.
bool ParseFrequency(std::string_view text, uint32_t* khz) {
    size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    if (dot != std::string_view::npos && (fraction.empty() || fraction.size() > 3)) return false;
    uint32_t mhz = 0, part = 0;
    if (!ParseUnsigned(whole, 10700, 12750, &mhz)) return false;
    if (!fraction.empty()) {
        if (!ParseUnsigned(fraction, 0, 999, &part)) return false;
        for (size_t i = fraction.size(); i < 3; ++i)
            part *= 10;
    }
    uint32_t result = mhz * 1000 + part;
    if (result > 12750000) return false;
    *khz = result;
    return true;
}

// "0,16,256": PIDs 0 to 8191, at least one, at most kMaxPidsPerStream.
bool ParsePidList(std::string_view text, std::vector<uint16_t>* pids) {
    pids->clear();
    size_t at = 0;
    while (true) {
        size_t comma = text.find(',', at);
        std::string_view item =
            text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        uint32_t pid = 0;
        if (!ParseUnsigned(item, 0, kMaxPid, &pid)) return false;
        if (pids->size() == kMaxPidsPerStream) return false;
        pids->push_back(static_cast<uint16_t>(pid));
        if (comma == std::string_view::npos) return true;
        at = comma + 1;
    }
}

} // namespace

bool Tuning::SameTransponder(const Tuning& other) const {
    return src == other.src && frequencyKhz == other.frequencyKhz &&
           polarisation == other.polarisation && system == other.system &&
           symbolRate == other.symbolRate;
}

bool ParseQuery(std::string_view query, Query* out, std::string* bad) {
    Query result;
    Tuning tuning;
    std::map<std::string, bool> seen;
    bool anyTuning = false;
    bool modulationGiven = false;
    size_t at = 0;
    while (at <= query.size() && !query.empty()) {
        size_t amp = query.find('&', at);
        std::string_view pair =
            query.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
        at = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
        if (pair.empty()) continue; // "a=1&&b=2", a trailing '&'
        size_t equals = pair.find('=');
        std::string name(pair.substr(0, equals));
        std::string_view value =
            equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
        *bad = name;
        if (equals == std::string_view::npos || value.empty() || seen[name]) return false;
        seen[name] = true;
        uint32_t number = 0;
        if (name == "src") {
            if (!ParseUnsigned(value, 1, kMaxSource, &number)) return false;
            tuning.src = number;
        } else if (name == "fe") {
            if (!ParseUnsigned(value, 1, 65535, &number)) return false;
            tuning.fe = number;
        } else if (name == "freq") {
            if (!ParseFrequency(value, &tuning.frequencyKhz)) return false;
        } else if (name == "pol") {
            if (!Lookup(kPolarisations, value, &tuning.polarisation)) return false;
        } else if (name == "ro") {
            if (!Lookup(kRollOffs, value, &tuning.rollOff)) return false;
        } else if (name == "msys") {
            if (!Lookup(kSystems, value, &tuning.system)) return false;
        } else if (name == "mtype") {
            if (!Lookup(kModulations, value, &tuning.modulation)) return false;
            modulationGiven = true;
        } else if (name == "plts") {
            if (!Lookup(kPilots, value, &tuning.pilots)) return false;
        } else if (name == "sr") {
            if (!ParseUnsigned(value, 1000, 45000, &tuning.symbolRate)) return false;
        } else if (name == "fec") {
            if (!Lookup(kFecs, value, &tuning.fec)) return false;
        } else if (name == "pids") {
            PidSet pids;
            if (value == "all") {
                pids.all = true;
            } else if (value != "none") {
                std::vector<uint16_t> list;
                if (!ParsePidList(value, &list)) return false;
                pids.pids.insert(list.begin(), list.end());
            }
            result.pids = pids;
            continue;
        } else if (name == "addpids") {
            if (!ParsePidList(value, &result.addPids)) return false;
            continue;
        } else if (name == "delpids") {
            if (!ParsePidList(value, &result.delPids)) return false;
            continue;
        } else {
            return false; // not a parameter of DVB-S/S2
        }
        anyTuning = true;
    }
    if (anyTuning) {
        for (const char* required : {"freq", "pol", "msys", "sr"})
            if (!seen[required]) {
                *bad = required;
                return false;
            }
        // DVB-S is QPSK only.
        if (modulationGiven && tuning.system == DeliverySystem::kDvbS &&
            tuning.modulation != Modulation::kQpsk) {
            *bad = "mtype";
            return false;
        }
        result.tuning = tuning;
    }
    bad->clear();
    *out = std::move(result);
    return true;
}

bool ApplyPids(const Query& query, PidSet* pids) {
    PidSet next = query.pids ? *query.pids : *pids;
    if (!next.all) {
        for (uint16_t pid : query.delPids)
            next.pids.erase(pid);
        for (uint16_t pid : query.addPids)
            next.pids.insert(pid);
        if (next.pids.size() > kMaxPidsPerStream) return false;
    }
    *pids = std::move(next);
    return true;
}

std::string PidList(const PidSet& pids) {
    if (pids.all) return "all";
    std::string list;
    for (uint16_t pid : pids.pids) {
        if (!list.empty()) list += ',';
        list += std::to_string(pid);
    }
    return list;
}

std::string StatusString(const Tuning& tuning, unsigned fe, const SignalReport& signal,
                         const PidSet& pids) {
    char frequency[32];
    std::snprintf(frequency, sizeof frequency, "%u.%02u", tuning.frequencyKhz / 1000,
                  (tuning.frequencyKhz % 1000) / 10);
    std::string fec = tuning.fec == 0 ? "auto" : std::to_string(tuning.fec);
    return "ver=1.0;src=" + std::to_string(tuning.src) + ";tuner=" + std::to_string(fe) + "," +
           std::to_string(signal.level) + "," + (signal.locked ? "1" : "0") + "," +
           std::to_string(signal.quality) + "," + frequency + "," +
           NameOf(kPolarisations, tuning.polarisation) + "," + NameOf(kSystems, tuning.system) +
           "," + NameOf(kModulations, tuning.modulation) + "," + NameOf(kPilots, tuning.pilots) +
           "," + NameOf(kRollOffs, tuning.rollOff) + "," + std::to_string(tuning.symbolRate) + "," +
           fec + ";pids=" + PidList(pids);
}

} // namespace satip
