// Reading what the card delivers, written here apart from the card's own code: transport packet
// header fields (ISO/IEC 13818-1), whole sections, CRC-32/MPEG-2, and the few PAT, PMT and SDT
// fields the tests check; and building 188-byte packets for a .ts file.
#ifndef OLVANTRA_TESTS_INTEGRATION_PSI_H
#define OLVANTRA_TESTS_INTEGRATION_PSI_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace itest {

using Bytes = std::vector<unsigned char>;

constexpr size_t kPacketSize = 188;

// CRC-32/MPEG-2: polynomial 0x04C11DB7, initial value all ones, no reflection, no final xor.
inline uint32_t Crc32Mpeg2(const unsigned char* data, size_t length) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000) != 0 ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
    }
    return crc;
}

inline unsigned Be16(const unsigned char* p) {
    return static_cast<unsigned>(p[0]) << 8 | p[1];
}

// Transport packet header: sync 47, TEI/PUSI/priority + PID, scrambling/adaptation/counter.
inline unsigned PacketPid(const unsigned char* p) {
    return Be16(p + 1) & 0x1FFF;
}
inline bool PayloadUnitStart(const unsigned char* p) {
    return (p[1] & 0x40) != 0;
}
inline unsigned ScramblingControl(const unsigned char* p) {
    return p[3] >> 6;
}
inline unsigned AdaptationFieldControl(const unsigned char* p) {
    return (p[3] >> 4) & 0x3;
}

// A packet with a payload only: PID, continuity counter, and payload byte i = seed + i.
inline Bytes MakePacket(unsigned pid, unsigned counter, unsigned char seed) {
    Bytes p(kPacketSize);
    p[0] = 0x47;
    p[1] = static_cast<unsigned char>(pid >> 8 & 0x1F);
    p[2] = static_cast<unsigned char>(pid);
    p[3] = static_cast<unsigned char>(0x10 | (counter & 0x0F));
    for (size_t i = 4; i < kPacketSize; ++i)
        p[i] = static_cast<unsigned char>(seed + i);
    return p;
}

// A long-form section: table_id, section_length, table_id_extension, version 0 current,
// section 0 of 0, body byte i = seed + i, and the CRC_32 (spoiled when crcGood is false).
inline Bytes MakeSection(unsigned char tableId, unsigned extension, size_t bodyLength,
                         unsigned char seed, bool crcGood = true) {
    size_t length = 5 + bodyLength + 4;
    Bytes s = {tableId,
               static_cast<unsigned char>(0xB0 | (length >> 8 & 0x0F)),
               static_cast<unsigned char>(length),
               static_cast<unsigned char>(extension >> 8),
               static_cast<unsigned char>(extension),
               0xC1,
               0x00,
               0x00};
    for (size_t i = 0; i < bodyLength; ++i)
        s.push_back(static_cast<unsigned char>(seed + i));
    uint32_t crc = Crc32Mpeg2(s.data(), s.size()) ^ (crcGood ? 0 : 1);
    for (int shift = 24; shift >= 0; shift -= 8)
        s.push_back(static_cast<unsigned char>(crc >> shift));
    return s;
}

// Splits a read of a section filter into whole sections (3-byte header: table_id,
// section_length in the low 12 bits of bytes 1-2). A section that runs past the end is an
// error: the card delivers whole sections only.
inline bool SplitSections(const Bytes& bytes, std::vector<Bytes>* sections) {
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 3) return false;
        size_t length = 3 + (Be16(&bytes[at + 1]) & 0x0FFF);
        if (bytes.size() - at < length) return false;
        sections->emplace_back(bytes.begin() + at, bytes.begin() + at + length);
        at += length;
    }
    return true;
}

// Whether the last 4 bytes of a long-form section are the CRC-32/MPEG-2 of the rest.
inline bool CrcIsCorrect(const Bytes& section) {
    if (section.size() < 12) return false;
    size_t body = section.size() - 4;
    uint32_t stored = static_cast<uint32_t>(Be16(&section[body])) << 16 | Be16(&section[body + 2]);
    return Crc32Mpeg2(section.data(), body) == stored;
}

// Long-form header: bytes 3-4 table_id_extension, 5 version/current, 6 section_number,
// 7 last_section_number; the loop runs from byte 8 to the CRC.
inline unsigned TableIdExtension(const Bytes& section) {
    return Be16(&section[3]);
}

// PAT: program_number -> program_map_PID (program 0 is the network PID).
inline std::map<unsigned, unsigned> PatPrograms(const Bytes& pat) {
    std::map<unsigned, unsigned> programs;
    for (size_t at = 8; at + 4 <= pat.size() - 4; at += 4)
        programs[Be16(&pat[at])] = Be16(&pat[at + 2]) & 0x1FFF;
    return programs;
}

struct PmtStream {
    unsigned type;
    unsigned pid;
    bool operator==(const PmtStream& o) const { return type == o.type && pid == o.pid; }
};

// PMT: PCR_PID at bytes 8-9, program_info_length at 10-11, then the elementary streams.
inline unsigned PmtPcrPid(const Bytes& pmt) {
    return Be16(&pmt[8]) & 0x1FFF;
}
inline std::vector<PmtStream> PmtStreams(const Bytes& pmt) {
    std::vector<PmtStream> streams;
    size_t at = 12 + (Be16(&pmt[10]) & 0x0FFF);
    while (at + 5 <= pmt.size() - 4) {
        streams.push_back({pmt[at], Be16(&pmt[at + 1]) & 0x1FFF});
        at += 5 + (Be16(&pmt[at + 3]) & 0x0FFF);
    }
    return streams;
}

struct SdtService {
    unsigned serviceId = 0;
    unsigned runningStatus = 0;
    bool freeCaMode = false;
    unsigned serviceType = 0;
    std::string provider, name;
};

// SDT: original_network_id at bytes 8-9, byte 10 reserved, then per service: service_id (2),
// EIT flags (1), running_status/free_CA_mode/descriptors_loop_length (2), descriptors; the
// service_descriptor (tag 0x48) holds type, provider name and service name, each with a length.
inline std::vector<SdtService> SdtServices(const Bytes& sdt) {
    std::vector<SdtService> services;
    size_t end = sdt.size() - 4;
    size_t at = 11;
    while (at + 5 <= end) {
        SdtService service;
        service.serviceId = Be16(&sdt[at]);
        unsigned word = Be16(&sdt[at + 3]);
        service.runningStatus = word >> 13;
        service.freeCaMode = (word & 0x1000) != 0;
        size_t loopEnd = at + 5 + (word & 0x0FFF);
        for (size_t d = at + 5; d + 2 <= loopEnd && loopEnd <= end; d += 2 + sdt[d + 1]) {
            if (sdt[d] != 0x48 || d + 2 + sdt[d + 1] > loopEnd) continue;
            const unsigned char* p = &sdt[d + 2];
            service.serviceType = p[0];
            service.provider.assign(p + 2, p + 2 + p[1]);
            const unsigned char* q = p + 2 + p[1];
            service.name.assign(q + 1, q + 1 + q[0]);
        }
        services.push_back(service);
        at = loopEnd;
    }
    return services;
}

} // namespace itest

#endif
