// SAT>IP 1.2's query string for DVB-S/S2 (src, fe, freq, pol, ro, msys, mtype, plts, sr, fec,
// pids, addpids, delpids) and the status string the server reports for a stream
// (ver=1.0;src=..;tuner=..;pids=..), in the DESCRIBE answer and the RTCP APP packets.
#ifndef SATIP_QUERY_H
#define SATIP_QUERY_H

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace satip {

constexpr unsigned kMaxSource = 4; // DiSEqC 1.0 committed switch: ports 1 to 4
constexpr uint16_t kMaxPid = 0x1FFF;
constexpr size_t kMaxPidsPerStream = 32;

enum class Polarisation { kHorizontal, kVertical, kLeft, kRight };
enum class DeliverySystem { kDvbS, kDvbS2 };
enum class Modulation { kQpsk, k8Psk };
enum class Pilots { kOff, kOn };
enum class RollOff { k035, k025, k020 };

// A transponder as a client asks for it.
struct Tuning {
    unsigned src = 1;
    unsigned fe = 0;           // 0: any front end
    uint32_t frequencyKhz = 0; // the transponder's frequency (freq is in MHz)
    Polarisation polarisation = Polarisation::kHorizontal;
    DeliverySystem system = DeliverySystem::kDvbS;
    Modulation modulation = Modulation::kQpsk;
    Pilots pilots = Pilots::kOff;
    RollOff rollOff = RollOff::k035;
    uint32_t symbolRate = 0; // ksymbol/s
    unsigned fec = 0;        // the query's code: 12, 23, 34, 35, 45, 56, 78, 89, 910; 0 auto

    // Clients that ask for the same transponder share a tuner.
    bool SameTransponder(const Tuning& other) const;
};

// The PIDs a stream carries: every packet ("all"), or a set (empty for "none").
struct PidSet {
    bool all = false;
    std::set<uint16_t> pids;

    bool operator==(const PidSet& other) const { return all == other.all && pids == other.pids; }
};

struct Query {
    std::optional<Tuning> tuning; // present when any tuning parameter was given
    std::optional<PidSet> pids;
    std::vector<uint16_t> addPids;
    std::vector<uint16_t> delPids;
    bool empty() const { return !tuning && !pids && addPids.empty() && delPids.empty(); }
};

// Parses the part after '?' (no percent-decoding: SAT>IP values never need it). A tuning
// parameter makes freq, pol, msys and sr required. On failure returns false and names the
// offending parameter in *bad (for the Check-Syntax header of the 400 answer).
bool ParseQuery(std::string_view query, Query* out, std::string* bad);

// Applies pids, addpids and delpids of a query to a stream's set; false (set unchanged) when
// the result would carry more than kMaxPidsPerStream PIDs.
bool ApplyPids(const Query& query, PidSet* pids);

struct SignalReport {
    unsigned level = 0;   // 0 to 255
    bool locked = false;  //
    unsigned quality = 0; // 0 to 15
};

// "ver=1.0;src=1;tuner=1,240,1,15,10744.00,h,dvbs,qpsk,off,0.35,22000,56;pids=0,16"
std::string StatusString(const Tuning& tuning, unsigned fe, const SignalReport& signal,
                         const PidSet& pids);

std::string PidList(const PidSet& pids); // "0,16,256", "all" or ""

} // namespace satip

#endif
