// MPEG-2 transport-stream basics shared by the generator and the filters (ISO/IEC 13818-1).
#ifndef OLVANTRA_VCARD_TRANSPORT_PSI_H
#define OLVANTRA_VCARD_TRANSPORT_PSI_H

#include <cstddef>
#include <cstdint>

namespace vcard {
namespace transport {

constexpr size_t kPacketSize = 188;
constexpr unsigned char kSyncByte = 0x47;
constexpr uint16_t kNullPid = 0x1FFF;
// A section is 3 header bytes and up to 4093 more (section_length of a private section).
constexpr size_t kMaxSectionSize = 4096;

// CRC-32/MPEG-2: polynomial 0x04C11DB7, initial value all ones, no reflection, no final XOR.
// Over a whole section including its CRC_32 field the result is 0.
uint32_t Crc32Mpeg2(const unsigned char* data, size_t length);

inline uint16_t PacketPid(const unsigned char* packet) {
    return static_cast<uint16_t>(((packet[1] & 0x1F) << 8) | packet[2]);
}
inline bool PayloadUnitStart(const unsigned char* packet) {
    return (packet[1] & 0x40) != 0;
}
inline unsigned ScramblingControl(const unsigned char* packet) {
    return packet[3] >> 6;
}
inline unsigned ContinuityCounter(const unsigned char* packet) {
    return packet[3] & 0x0F;
}

// Offset of the payload in a packet, or kPacketSize when it carries none (adaptation field
// only, or an adaptation field that claims more than the packet holds).
inline size_t PayloadOffset(const unsigned char* packet) {
    unsigned control = (packet[3] >> 4) & 0x3;
    if ((control & 0x1) == 0) return kPacketSize;
    if ((control & 0x2) == 0) return 4;
    size_t offset = 5 + static_cast<size_t>(packet[4]);
    return offset < kPacketSize ? offset : kPacketSize;
}

// Total size of the section whose first 3 bytes are at header: 3 + section_length.
inline size_t SectionSize(const unsigned char* header) {
    return 3 + ((static_cast<size_t>(header[1] & 0x0F) << 8) | header[2]);
}

} // namespace transport
} // namespace vcard

#endif
