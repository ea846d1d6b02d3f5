// The virtual card's filtering, driven through its transport's command handler:
//
//   filter/8pid+section/vcard   the built-in stream of the default sky's transponder 3 (a clear
//                               and a scrambled service), delivered as fast as it is read,
//                               through 8 running PID filters and a section filter; each round
//                               reads the first video filter with a 1 MiB buffer (the stream
//                               moves on meanwhile, every filter collects), then drains the
//                               other eight, each stopped for its read so the stream stands
//   filter/8pid+section/pass    a plain pass over as many packets of the same stream that reads
//                               every byte: each packet's 4-byte words folded by exclusive-or,
//                               and its PID counted
//
// Both time real time and report transport-stream bytes (bytes_per_iteration); bench/report.py
// divides their rates and gives the filtering rate as a multiple of an 80 Mbit/s transponder.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/throughput.h"
#include "device/control_codes.h"
#include "vcard/transport/generator.h"
#include "vcard/transport/psi.h"
#include "vcard/transport/transport.h"

// Without the device manager, the transport's refusal reasons go to standard error.
namespace oldm {
void TraceNote(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    std::fputc('\n', stderr);
    va_end(arguments);
}
} // namespace oldm

namespace {

using olvbench::SetBytes;
using vcard::transport::kPacketSize;

struct Card {
    vcard::Transport transport{vcard::TransportConfig{}}; // the default sky, fast delivery
    std::vector<uint32_t> filters; // the first is the one whose reads move the stream
    std::vector<unsigned char> buffer = std::vector<unsigned char>(1024 * 1024);

    bool Send(uint32_t code, const std::vector<unsigned char>& in, unsigned char* out,
              uint32_t outLength, uint32_t* count) {
        int result = 1;
        return transport.Handle(this, code, in.data(), static_cast<uint32_t>(in.size()), out,
                                outLength, count, nullptr, &result) &&
               result == 0;
    }

    // Filter type 0 (PID) or 1 (section), the PID, a 1 MiB buffer (16 x 64 KiB), no automatic
    // descrambling, the pattern (value, mask), no profile.
    bool AddFilter(uint8_t type, uint16_t pid, const std::vector<unsigned char>& value,
                   const std::vector<unsigned char>& mask) {
        std::vector<unsigned char> in = {
            type, 0, static_cast<unsigned char>(pid),         static_cast<unsigned char>(pid >> 8),
            16,   0, static_cast<unsigned char>(value.size())};
        in.insert(in.end(), value.begin(), value.end());
        in.insert(in.end(), mask.begin(), mask.end());
        in.insert(in.end(), {0, 0, 0});
        unsigned char answer[6] = {};
        uint32_t count = 0;
        if (!Send(olv::code::kAllocFilter, in, answer, sizeof answer, &count)) return false;
        const uint32_t handle =
            answer[0] | answer[1] << 8 | answer[2] << 16 | static_cast<uint32_t>(answer[3]) << 24;
        filters.push_back(handle);
        return Send(olv::code::kStartFilter, HandleBlock(handle), nullptr, 0, &count);
    }

    static std::vector<unsigned char> HandleBlock(uint32_t handle) {
        return {static_cast<unsigned char>(handle), static_cast<unsigned char>(handle >> 8),
                static_cast<unsigned char>(handle >> 16), static_cast<unsigned char>(handle >> 24)};
    }

    uint32_t Read(uint32_t handle) {
        uint32_t count = 0;
        if (!Send(olv::code::kReadStream, HandleBlock(handle), buffer.data(),
                  static_cast<uint32_t>(buffer.size()), &count))
            return 0;
        return count;
    }

    // Packets the stream has moved on by (low 32 bits, from the block-manager report).
    uint32_t PacketsReceived() {
        unsigned char report[8] = {};
        uint32_t count = 0;
        Send(olv::code::kGetBlockManagerState, {}, report, sizeof report, &count);
        return report[4] | report[5] << 8 | report[6] << 16 |
               static_cast<uint32_t>(report[7]) << 24;
    }

    // One round: the stream moves while the first filter is read, then stands while the others
    // are drained. Returns the bytes delivered.
    uint64_t Round() {
        uint64_t bytes = Read(filters[0]);
        uint32_t count = 0;
        for (size_t i = 1; i < filters.size(); ++i) {
            Send(olv::code::kStopFilter, HandleBlock(filters[i]), nullptr, 0, &count);
            bytes += Read(filters[i]);
            Send(olv::code::kStartFilter, HandleBlock(filters[i]), nullptr, 0, &count);
        }
        return bytes;
    }
};

// The plain pass's reading of one packet: the exclusive-or of its 47 four-byte words.
uint32_t PacketCheck(const unsigned char* packet) {
    uint32_t check = 0;
    for (size_t k = 0; k < kPacketSize; k += 4) {
        uint32_t word;
        std::memcpy(&word, packet + k, sizeof word);
        check ^= word;
    }
    return check;
}

// The default sky's transponder 3 (satellite 1): "OLV Sport" in the clear, "OLV Cinema" scrambled.
const vcard::sky::Satellite& Satellite() {
    return vcard::sky::DefaultSky()->satellites[0];
}
const vcard::sky::Transponder& Transponder() {
    return Satellite().transponders[2];
}

bool SetUp(Card& card) {
    namespace gen = vcard::transport::gen;
    card.transport.SetTransponder(0, 2);
    // Two filters each on a clear video and a scrambled video PID (a recording and a live
    // view), one each on PAT, SDT, PMT and the null packets; a section filter for the SDT
    // (table_id 0x42).
    const uint16_t pids[] = {
        gen::VideoPid(0), gen::VideoPid(0), gen::VideoPid(1),      gen::VideoPid(1),
        gen::kPatPid,     gen::kSdtPid,     vcard::sky::PmtPid(0), 0x1FFF};
    for (uint16_t pid : pids)
        if (!card.AddFilter(0, pid, {}, {})) return false;
    return card.AddFilter(1, gen::kSdtPid, {0x42}, {0xFF});
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Card card;
    if (!SetUp(card)) {
        std::fprintf(stderr, "the filters did not start\n");
        return 1;
    }
    // The packets one round moves the stream on by, for the plain pass over as many.
    const uint32_t before = card.PacketsReceived();
    card.Round();
    const uint32_t packetsPerRound = card.PacketsReceived() - before;
    if (packetsPerRound == 0) {
        std::fprintf(stderr, "the stream did not move\n");
        return 1;
    }

    benchmark::RegisterBenchmark("filter/8pid+section/vcard", [&card](benchmark::State& state) {
        const uint32_t start = card.PacketsReceived();
        uint64_t delivered = 0;
        for (auto _ : state)
            delivered += card.Round();
        const uint64_t packets = card.PacketsReceived() - start;
        SetBytes(state, static_cast<int64_t>(packets * kPacketSize));
        state.counters["delivered_per_round"] =
            benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kAvgIterations);
    })->UseRealTime();
    benchmark::RegisterBenchmark("filter/8pid+section/pass", [packetsPerRound](
                                                                 benchmark::State& state) {
        namespace gen = vcard::transport::gen;
        std::shared_ptr<const gen::Mux> mux = gen::BuildMux(Satellite(), Transponder());
        const unsigned char* cycle = mux->cycle.data();
        std::vector<uint32_t> perPid(0x2000, 0);
        size_t position = 0;
        uint32_t check = 0;
        for (auto _ : state) {
            for (uint32_t i = 0; i < packetsPerRound; ++i) {
                const unsigned char* packet = cycle + position * kPacketSize;
                ++perPid[vcard::transport::PacketPid(packet)];
                check ^= PacketCheck(packet);
                if (++position == mux->packets) position = 0;
            }
            benchmark::DoNotOptimize(check);
            benchmark::DoNotOptimize(perPid.data());
        }
        SetBytes(state, static_cast<int64_t>(state.iterations()) * packetsPerRound *
                            static_cast<int64_t>(kPacketSize));
    })->UseRealTime();

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
