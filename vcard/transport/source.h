// Where a transponder's stream comes from: the built-in generator or a transport-stream file,
// both handing out runs of whole 188-byte packets that stay valid until the next call, each
// packet with the time it is due at (27 MHz ticks from the stream's start).
#ifndef OLVANTRA_VCARD_TRANSPORT_SOURCE_H
#define OLVANTRA_VCARD_TRANSPORT_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vcard/transport/generator.h"

namespace vcard {
namespace transport {

class Source {
  public:
    virtual ~Source() = default;
    // The packets at the current position: *count (at least 1) contiguous packets, or null and
    // *count 0 when there is none now (Ended() tells whether more can come).
    virtual const unsigned char* Peek(size_t* count) = 0;
    // Moves the position on by count packets (at most what Peek gave).
    virtual void Advance(size_t count) = 0;
    // How many of the first count packets that Peek gave are due by ticks.
    virtual size_t Due(uint64_t ticks, size_t count) = 0;
    // The time the packet at the current position is due at (after a Peek that gave packets).
    virtual uint64_t NextDue() = 0;
    // The stream has ended for good: a file played once, or one that failed.
    virtual bool Ended() const = 0;
};

// The generator's stream of a transponder; its clock tables start at epoch (seconds since 1970).
std::unique_ptr<Source> MakeGeneratorSource(std::shared_ptr<const gen::Mux> mux, uint64_t epoch);

// A transport-stream file of 188-, 192- (M2TS) or 204-byte packets, the size found from the
// sync bytes, played in a loop (loop and a regular file) or once. Packets count only in sync
// (sync bytes at the packet pitch); sync is found again after a loss. Times come from the PCR,
// at bitRate (bit/s) before the first two PCRs or without any. A file that cannot be read, holds
// no packet or loses sync for good ends the stream; the reason goes to the trace.
std::unique_ptr<Source> MakeFileSource(const std::string& path, bool loop, uint64_t bitRate);

} // namespace transport
} // namespace vcard

#endif
