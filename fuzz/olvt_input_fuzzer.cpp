// olvt's readers of what comes from outside: DVB text from the SDT, PMT and NIT sections from
// the stream, the PCR of its packets, and channel files. The first byte chooses the reader, the
// rest is its input.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "channels.h"
#include "dvbtext.h"
#include "ts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t* input = data + 1;
    size_t length = size - 1;
    olvt::Bytes bytes(input, input + length);
    switch (data[0] % 5) {
    case 0: {
        // The text goes into olvt's JSON documents: it must be UTF-8 (dump throws otherwise).
        std::string text = olvt::DvbTextToUtf8(input, length);
        (void)nlohmann::json(text).dump();
        break;
    }
    case 1: {
        olvt::PmtInfo pmt;
        if (olvt::ParsePmt(bytes, &pmt) && pmt.streams.size() > bytes.size() / 5) __builtin_trap();
        break;
    }
    case 2: {
        std::vector<olvt::NitTransport> transports;
        olvt::ParseNitSection(bytes, &transports);
        break;
    }
    case 3: {
        olvt::StreamClock clock;
        for (size_t at = 0; at + olvt::kTsPacket <= length; at += olvt::kTsPacket)
            clock.Feed(input + at);
        if (clock.seconds() < 0) __builtin_trap(); // the clock never runs backwards
        break;
    }
    default:
        try {
            std::vector<olvt::Channel> channels =
                olvt::ParseChannels(std::string(input, input + length), "fuzz");
            std::ostringstream out;
            olvt::WriteChannels(out, channels);
        } catch (const olvt::Failure&) {
        }
        break;
    }
    return 0;
}
