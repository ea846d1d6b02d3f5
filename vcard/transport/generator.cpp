// Builds the generator's cycle once. Layout of a cycle: 16 blocks of 64 packets; in each block
// packet 0 is the PAT, 1 the PMT, 2 the SDT, then 48 packets of which every third is on the
// scrambled PID and the others on the video PID, then 13 null packets.
//
// Video PES: 8 packets each (the first with an adaptation field holding the PCR), stream_id
// 0xE0, PES_packet_length 0, a PTS; data byte k of PES n is (k + n) & 0xFF.
// Scrambled PES: 4 packets of 184 payload bytes each, stream_id 0xC0, PES_packet_length 730, a
// PTS; data byte k of PES n is (7k + n) & 0xFF. Its payloads are scrambled with the block's
// control word (without libdvbcsa they stay clear, marked 10 or 11 all the same).
#include "vcard/transport/generator.h"

#include <cstring>
#include <vector>

#include "vcard/transport/csa.h"
#include "vcard/transport/psi.h"

namespace vcard {
namespace transport {
namespace gen {
namespace {

constexpr size_t kBlockPackets = 64;
constexpr size_t kVideoPesPackets = 8;
constexpr size_t kScrambledPesPackets = 4;
constexpr uint32_t kFrameTicks = 3600; // 40 ms at 90 kHz

using Bytes = std::vector<unsigned char>;

// Finishes a section: fills in section_length and appends the CRC_32.
Bytes FinishSection(Bytes section) {
    size_t length = section.size() + 4 - 3;
    section[1] = static_cast<unsigned char>((section[1] & 0xF0) | ((length >> 8) & 0x0F));
    section[2] = static_cast<unsigned char>(length);
    uint32_t crc = Crc32Mpeg2(section.data(), section.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        section.push_back(static_cast<unsigned char>(crc >> shift));
    return section;
}

void PutU16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

Bytes Pat() {
    Bytes s = {0x00, 0xB0, 0x00};
    PutU16(s, kTransportStreamId);
    s.insert(s.end(), {0xC1, 0x00, 0x00}); // version 0, current, section 0 of 0
    PutU16(s, kProgramNumber);
    PutU16(s, 0xE000 | kPmtPid);
    return FinishSection(s);
}

Bytes Pmt() {
    Bytes s = {0x02, 0xB0, 0x00};
    PutU16(s, kProgramNumber);
    s.insert(s.end(), {0xC1, 0x00, 0x00});
    PutU16(s, 0xE000 | kVideoPid); // PCR_PID
    PutU16(s, 0xF000);             // program_info_length 0
    s.push_back(0x02);
    PutU16(s, 0xE000 | kVideoPid);
    PutU16(s, 0xF000);
    s.push_back(0x04);
    PutU16(s, 0xE000 | kScrambledPid);
    PutU16(s, 0xF000);
    return FinishSection(s);
}

Bytes Sdt() {
    Bytes s = {0x42, 0xF0, 0x00};
    PutU16(s, kTransportStreamId);
    s.insert(s.end(), {0xC1, 0x00, 0x00});
    PutU16(s, kOriginalNetworkId);
    s.push_back(0xFF);
    size_t provider = sizeof kProviderName - 1;
    size_t name = sizeof kServiceName - 1;
    size_t descriptor = 2 + 3 + provider + name; // service_descriptor, tag 0x48
    PutU16(s, kProgramNumber);
    s.push_back(0xFC); // no EIT
    // running_status 4 (running), free_CA_mode 1 (a component is scrambled)
    PutU16(s, static_cast<uint16_t>(0x8000 | 0x1000 | descriptor));
    s.insert(s.end(), {0x48, static_cast<unsigned char>(descriptor - 2), 0x01});
    s.push_back(static_cast<unsigned char>(provider));
    s.insert(s.end(), kProviderName, kProviderName + provider);
    s.push_back(static_cast<unsigned char>(name));
    s.insert(s.end(), kServiceName, kServiceName + name);
    return FinishSection(s);
}

// 5-byte PTS field with prefix 0010.
void PutPts(unsigned char* p, uint64_t pts) {
    p[0] = static_cast<unsigned char>(0x21 | ((pts >> 29) & 0x0E));
    p[1] = static_cast<unsigned char>(pts >> 22);
    p[2] = static_cast<unsigned char>(0x01 | ((pts >> 14) & 0xFE));
    p[3] = static_cast<unsigned char>(pts >> 7);
    p[4] = static_cast<unsigned char>(0x01 | ((pts << 1) & 0xFE));
}

struct Builder {
    Bytes cycle = Bytes(kCyclePackets * kPacketSize);
    unsigned counter[0x2000] = {};
    size_t videoPacket = 0;     // packets of the video PID so far
    size_t scrambledPacket = 0; // packets of the scrambled PID so far

    unsigned char* Header(size_t index, uint16_t pid, bool start, unsigned char control) {
        unsigned char* p = &cycle[index * kPacketSize];
        p[0] = kSyncByte;
        p[1] = static_cast<unsigned char>((start ? 0x40 : 0) | (pid >> 8));
        p[2] = static_cast<unsigned char>(pid);
        p[3] = static_cast<unsigned char>(control << 4 | (counter[pid]++ & 0x0F));
        return p;
    }

    void Section(size_t index, uint16_t pid, const Bytes& section) {
        unsigned char* p = Header(index, pid, true, 0x1);
        p[4] = 0; // pointer_field
        std::memset(p + 5, 0xFF, kPacketSize - 5);
        std::memcpy(p + 5, section.data(), section.size());
    }

    void Null(size_t index) {
        unsigned char* p = Header(index, kNullPid, false, 0x1);
        std::memset(p + 4, 0xFF, kPacketSize - 4);
    }

    void Video(size_t index) {
        size_t pes = videoPacket / kVideoPesPackets;
        size_t part = videoPacket % kVideoPesPackets;
        ++videoPacket;
        uint64_t pts = static_cast<uint64_t>(pes) * kFrameTicks;
        unsigned char* p = Header(index, kVideoPid, part == 0, part == 0 ? 0x3 : 0x1);
        unsigned char* data = p + 4;
        size_t offset = 0; // data byte of this PES at the start of this packet
        if (part == 0) {
            // adaptation field: length 7, PCR flag, PCR base = pts, extension 0
            unsigned char af[8] = {7, 0x10};
            af[2] = static_cast<unsigned char>(pts >> 25);
            af[3] = static_cast<unsigned char>(pts >> 17);
            af[4] = static_cast<unsigned char>(pts >> 9);
            af[5] = static_cast<unsigned char>(pts >> 1);
            af[6] = static_cast<unsigned char>(((pts & 1) << 7) | 0x7E);
            af[7] = 0;
            std::memcpy(data, af, sizeof af);
            data += sizeof af;
            const unsigned char header[9] = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05};
            std::memcpy(data, header, sizeof header);
            PutPts(data + 9, pts);
            data += 14;
        } else {
            offset = (kPacketSize - 4 - 8 - 14) + (part - 1) * (kPacketSize - 4);
        }
        for (unsigned char* q = data; q < p + kPacketSize; ++q, ++offset)
            *q = static_cast<unsigned char>(offset + pes);
    }

    void Scrambled(size_t index) {
        size_t pes = scrambledPacket / kScrambledPesPackets;
        size_t part = scrambledPacket % kScrambledPesPackets;
        ++scrambledPacket;
        unsigned char* p = Header(index, kScrambledPid, part == 0, 0x1);
        unsigned char* data = p + 4;
        size_t offset = 0;
        if (part == 0) {
            uint16_t length = kScrambledPesPackets * (kPacketSize - 4) - 6;
            const unsigned char header[9] = {0x00,
                                             0x00,
                                             0x01,
                                             0xC0,
                                             static_cast<unsigned char>(length >> 8),
                                             static_cast<unsigned char>(length),
                                             0x80,
                                             0x80,
                                             0x05};
            std::memcpy(data, header, sizeof header);
            PutPts(data + 9, static_cast<uint64_t>(pes) * kFrameTicks);
            data += 14;
        } else {
            offset = (kPacketSize - 4 - 14) + (part - 1) * (kPacketSize - 4);
        }
        for (unsigned char* q = data; q < p + kPacketSize; ++q, ++offset)
            *q = static_cast<unsigned char>(offset * 7 + pes);
    }
};

struct Cycles {
    Bytes clear;
    Bytes scrambled;
    Cycles() {
        Builder b;
        const Bytes pat = Pat(), pmt = Pmt(), sdt = Sdt();
        for (size_t i = 0; i < kCyclePackets; ++i) {
            size_t slot = i % kBlockPackets;
            if (slot == 0)
                b.Section(i, kPatPid, pat);
            else if (slot == 1)
                b.Section(i, kPmtPid, pmt);
            else if (slot == 2)
                b.Section(i, kSdtPid, sdt);
            else if (slot - 3 >= 48)
                b.Null(i);
            else if ((slot - 3) % 3 == 2)
                b.Scrambled(i);
            else
                b.Video(i);
        }
        clear = b.cycle;
        scrambled = b.cycle;
        CsaKey* even = CsaKeyAlloc();
        CsaKey* odd = CsaKeyAlloc();
        CsaKeySet(kEvenControlWord, even);
        CsaKeySet(kOddControlWord, odd);
        for (size_t i = 0; i < kCyclePackets; ++i) {
            unsigned char* p = &scrambled[i * kPacketSize];
            if (PacketPid(p) != kScrambledPid) continue;
            bool oddBlock = (i / kBlockPackets) % 2 == 1;
            p[3] = static_cast<unsigned char>((p[3] & 0x3F) | (oddBlock ? 0xC0 : 0x80));
            CsaEncrypt(oddBlock ? odd : even, p + 4, kPacketSize - 4);
        }
        CsaKeyFree(even);
        CsaKeyFree(odd);
    }
};

const Cycles& TheCycles() {
    static const Cycles cycles;
    return cycles;
}

} // namespace

const unsigned char* Cycle() {
    return TheCycles().scrambled.data();
}
const unsigned char* ClearCycle() {
    return TheCycles().clear.data();
}

} // namespace gen
} // namespace transport
} // namespace vcard
