// Where the card's transport stream comes from: the built-in generator or a .ts file, both
// handing out runs of whole 188-byte packets that stay valid until the next call.
#ifndef OLVANTRA_VCARD_TRANSPORT_SOURCE_H
#define OLVANTRA_VCARD_TRANSPORT_SOURCE_H

#include <cstddef>
#include <memory>
#include <string>

namespace vcard {
namespace transport {

class Source {
  public:
    virtual ~Source() = default;
    // The packets at the current position: *count (at least 1) contiguous packets, or null and
    // *count 0 when the source has no packet at all.
    virtual const unsigned char* Peek(size_t* count) = 0;
    // Moves the position on by count packets (at most what Peek gave).
    virtual void Advance(size_t count) = 0;
};

std::unique_ptr<Source> MakeGeneratorSource();
// A file of 188-byte packets played in a loop. A file that cannot be read or holds no packet
// gives a source without packets; the reason goes to the trace.
std::unique_ptr<Source> MakeFileSource(const std::string& path);

} // namespace transport
} // namespace vcard

#endif
