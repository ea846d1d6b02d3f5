// The virtual card's stream-file source and its sky-file reader, both fed with input from
// outside: the input is written to a file and played through the source (looped and once), its
// packets checked (whole, in sync, due in order, a bounded number); the same input is read as a
// sky file and, when it makes one, the first generated transponder's stream is built (at a low
// rate and in the clear, so that it is quick).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vcard/sky/sky.h"
#include "vcard/transport/generator.h"
#include "vcard/transport/psi.h"
#include "vcard/transport/source.h"

namespace oldm {
void TraceNote(const char*, ...) {}
} // namespace oldm

namespace {

namespace ts = vcard::transport;

[[noreturn]] void Fault(const char* what) {
    std::fprintf(stderr, "stream_file_fuzzer: %s\n", what);
    std::abort();
}

void Play(const std::string& path, bool loop, size_t size) {
    std::unique_ptr<ts::Source> source = ts::MakeFileSource(path, loop, 2000000);
    // A pass gives at most size / 188 packets; a few passes of a looped file.
    size_t most = 3 * (size / ts::kPacketSize) + 1, handed = 0;
    uint64_t last = 0;
    while (handed < most && !source->Ended()) {
        size_t count = 0;
        const unsigned char* run = source->Peek(&count);
        if (count == 0) break;
        if (count > most - handed) count = most - handed;
        for (size_t i = 0; i < count; ++i)
            if (run[i * ts::kPacketSize] != ts::kSyncByte) Fault("a packet out of sync");
        uint64_t due = source->NextDue();
        if (due < last) Fault("a packet due before the one before it");
        last = due;
        if (source->Due(~0ull, count) != count) Fault("packets not due at the end of time");
        source->Advance(count);
        handed += count;
    }
    if (!loop && handed > size / ts::kPacketSize) Fault("more packets than the file holds");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/olv_stream_file_fuzzer_" + std::to_string(getpid());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    if (size != 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
    Play(path, true, size);
    Play(path, false, size);
    std::remove(path.c_str());

    vcard::sky::Sky sky;
    std::string error;
    std::string text(reinterpret_cast<const char*>(data), size);
    if (vcard::sky::ParseSky(text, "/nonexistent/", &sky, &error))
        for (const vcard::sky::Satellite& satellite : sky.satellites)
            for (const vcard::sky::Transponder& t : satellite.transponders)
                if (t.source == vcard::sky::SourceKind::kGenerator) {
                    // A small cycle, nothing scrambled: the tables are the point.
                    vcard::sky::Transponder slow = t;
                    slow.symbolRate = 1000;
                    for (vcard::sky::Service& service : slow.services)
                        service.scrambled = false;
                    auto mux = ts::gen::BuildMux(satellite, slow);
                    if (mux->packets % ts::gen::kBlocks != 0) Fault("a cycle of part blocks");
                    return 0;
                }
    return 0;
}
