// The built-in stream: one program with a clear video-like PES stream and a DVB-CSA scrambled
// audio-like PES stream, its PAT, PMT and SDT, and null packets. The stream is a fixed cycle of
// kCyclePackets packets repeated without end; each PID has a multiple of 16 packets in a cycle,
// so continuity counters run on across the repeat.
#ifndef OLVANTRA_VCARD_TRANSPORT_GENERATOR_H
#define OLVANTRA_VCARD_TRANSPORT_GENERATOR_H

#include <cstddef>
#include <cstdint>

namespace vcard {
namespace transport {
namespace gen {

constexpr size_t kCyclePackets = 1024;

constexpr uint16_t kTransportStreamId = 0x0001;
constexpr uint16_t kOriginalNetworkId = 0xFF01; // private use
constexpr uint16_t kProgramNumber = 0x0001;     // also the service_id
constexpr uint16_t kPatPid = 0x0000;
constexpr uint16_t kSdtPid = 0x0011;
constexpr uint16_t kPmtPid = 0x0100;
constexpr uint16_t kVideoPid = 0x0101;     // stream_type 0x02, stream_id 0xE0, carries the PCR
constexpr uint16_t kScrambledPid = 0x0102; // stream_type 0x04, stream_id 0xC0, DVB-CSA
constexpr char kProviderName[] = "OLVantra";
constexpr char kServiceName[] = "Virtual Channel 1";

// The control words of the scrambled stream: packets of the even blocks of a cycle carry
// transport_scrambling_control 10 (even word), those of the odd blocks 11 (odd word). Both have
// the usual checksum bytes (byte 3 = sum of bytes 0..2, byte 7 = sum of bytes 4..6).
constexpr unsigned char kEvenControlWord[8] = {0x01, 0x02, 0x03, 0x06, 0x04, 0x05, 0x06, 0x0F};
constexpr unsigned char kOddControlWord[8] = {0x10, 0x20, 0x30, 0x60, 0x40, 0x50, 0x60, 0xF0};

// The cycle as it is received: kCyclePackets packets of 188 bytes.
const unsigned char* Cycle();
// The same cycle before scrambling.
const unsigned char* ClearCycle();

} // namespace gen
} // namespace transport
} // namespace vcard

#endif
