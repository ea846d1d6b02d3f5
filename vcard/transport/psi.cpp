// CRC-32/MPEG-2, table-driven, one byte per step.
#include "vcard/transport/psi.h"

namespace vcard {
namespace transport {
namespace {

// Precomputes each byte's eight shift steps during static initialisation, so the checksum needs
// one lookup per byte.
struct CrcTable {
    uint32_t entry[256];
    CrcTable() {
        for (uint32_t i = 0; i < 256; ++i) {
            // Bits leave from the top, so the byte starts there; entry[1] becomes 0x04C11DB7.
            uint32_t crc = i << 24;
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
            entry[i] = crc;
        }
    }
};

const CrcTable kCrcTable;

} // namespace

uint32_t Crc32Mpeg2(const unsigned char* data, size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    // The index stays below 256; zero length returns 0xFFFFFFFF.
    for (size_t i = 0; i < length; ++i)
        crc = (crc << 8) ^ kCrcTable.entry[(crc >> 24) ^ data[i]];
    return crc;
}

} // namespace transport
} // namespace vcard
