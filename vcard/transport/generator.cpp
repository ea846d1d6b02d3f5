// Builds a transponder's cycle. Each of its 16 blocks (40 ms) carries, spread evenly over the
// block and padded with null packets:
//   every block: the PAT, each service's PMT, each scrambled service's ECM (table_id 80 in even
//     blocks, 81 in odd ones), one video frame of each TV service (40 packets, a PES with a PTS,
//     its first packet with the PCR) and one audio frame of each service (4 packets);
//   once a cycle, in turn over the blocks: the NIT sections, the SDT actual, an SDT other for
//     each other generated transponder of the network, each service's EIT present and
//     following, the TDT and the TOT;
//   stuffing packets (payload all FF, no payload_unit_start) so that each PSI PID has a
//     multiple of 16 packets in a cycle.
// Data byte k of the video PES of block b is (k + b) & 0xFF, of the audio PES (7k + b) & 0xFF.
// A scrambled service's video and audio payloads are scrambled with the block's control word
// (without libdvbcsa they stay clear, marked 10 or 11 all the same).
#include "vcard/transport/generator.h"

#include <cstring>
#include <string>

#include "vcard/transport/psi.h"

namespace vcard {
namespace transport {
namespace gen {
namespace {

constexpr size_t kVideoPackets = 40; // a frame of about 1.5 Mbit/s
constexpr size_t kAudioPackets = 4;
constexpr uint32_t kFrameTicks = 3600; // 40 ms at 90 kHz
constexpr uint32_t kPtsDelay = 9000;   // 100 ms ahead of the PCR at the block's start
constexpr size_t kMaxSection = 1024;   // NIT and SDT sections (EN 300 468)
constexpr uint64_t kPcrModulus = 1ull << 33;
// The most a transponder's cycle is built for (a sky file may declare any symbol rate): about
// 32 MB of cycle.
constexpr uint64_t kMaxBitRate = 250000000;

using Bytes = std::vector<unsigned char>;

void PutU16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

// Fills in section_length; appends the CRC_32 when crc.
Bytes FinishSection(Bytes s, bool crc = true) {
    size_t length = s.size() + (crc ? 4 : 0) - 3;
    s[1] = static_cast<unsigned char>((s[1] & 0xF0) | ((length >> 8) & 0x0F));
    s[2] = static_cast<unsigned char>(length);
    if (crc) {
        uint32_t value = Crc32Mpeg2(s.data(), s.size());
        for (int shift = 24; shift >= 0; shift -= 8)
            s.push_back(static_cast<unsigned char>(value >> shift));
    }
    return s;
}

// table_id, section_syntax_indicator 1, table_id_extension, version, section numbers.
Bytes LongHeader(uint8_t table, uint16_t extension, uint8_t version, uint8_t section,
                 uint8_t last) {
    Bytes s = {table, 0xF0, 0x00};
    PutU16(s, extension);
    s.push_back(static_cast<unsigned char>(0xC1 | (version & 0x1F) << 1));
    s.push_back(section);
    s.push_back(last);
    return s;
}

unsigned char Bcd(unsigned value) {
    return static_cast<unsigned char>((value / 10 % 10) << 4 | value % 10);
}

// Digits of value in BCD, count digits, most significant first.
void PutBcd(Bytes& b, uint64_t value, int digits) {
    uint64_t packed = 0;
    for (int i = 0; i < digits; ++i, value /= 10)
        packed |= (value % 10) << (4 * i);
    for (int shift = (digits + 1) / 2 * 8 - 8; shift >= 0; shift -= 8)
        b.push_back(static_cast<unsigned char>(packed >> shift));
}

// UTC_time: MJD (16 bits) and hours, minutes, seconds in BCD.
void PutUtc(Bytes& b, uint64_t seconds) {
    PutU16(b, static_cast<uint16_t>(40587 + seconds / 86400));
    unsigned day = static_cast<unsigned>(seconds % 86400);
    b.push_back(Bcd(day / 3600));
    b.push_back(Bcd(day / 60 % 60));
    b.push_back(Bcd(day % 60));
}

void PutText(Bytes& b, const std::string& text) {
    b.push_back(static_cast<unsigned char>(text.size()));
    b.insert(b.end(), text.begin(), text.end());
}

// Appends a descriptor loop with its 12-bit length (upper bits reserved, 1).
void PutLoop(Bytes& b, const Bytes& loop) {
    PutU16(b, static_cast<uint16_t>(0xF000 | loop.size()));
    b.insert(b.end(), loop.begin(), loop.end());
}

Bytes Pat(const sky::Transponder& t) {
    Bytes s = LongHeader(0x00, t.transportStreamId, 0, 0, 0);
    s[1] = 0xB0;
    PutU16(s, 0x0000);
    PutU16(s, 0xE000 | kNitPid);
    for (size_t k = 0; k < t.services.size(); ++k) {
        PutU16(s, t.services[k].id);
        PutU16(s, static_cast<uint16_t>(0xE000 | sky::PmtPid(k)));
    }
    return FinishSection(s);
}

Bytes Pmt(const sky::Service& service, size_t k) {
    Bytes s = LongHeader(0x02, service.id, 0, 0, 0);
    s[1] = 0xB0;
    uint16_t pcr = service.radio ? AudioPid(k) : VideoPid(k);
    PutU16(s, static_cast<uint16_t>(0xE000 | pcr));
    Bytes info;
    if (service.scrambled) { // CA_descriptor: CA_system_id, ECM PID
        info = {0x09,
                0x04,
                static_cast<unsigned char>(kCaSystemId >> 8),
                static_cast<unsigned char>(kCaSystemId & 0xFF),
                static_cast<unsigned char>(0xE0 | EcmPid(k) >> 8),
                static_cast<unsigned char>(EcmPid(k) & 0xFF)};
    }
    PutLoop(s, info);
    if (!service.radio) {
        s.push_back(0x02); // MPEG-2 video
        PutU16(s, static_cast<uint16_t>(0xE000 | VideoPid(k)));
        PutLoop(s, {});
    }
    s.push_back(0x03); // MPEG-1 audio
    PutU16(s, static_cast<uint16_t>(0xE000 | AudioPid(k)));
    PutLoop(s, {});
    return FinishSection(s);
}

Bytes ServiceEntry(const sky::Service& service) {
    Bytes e;
    PutU16(e, service.id);
    e.push_back(0xFD); // EIT present/following, no schedule
    Bytes descriptor = {0x48, 0, static_cast<unsigned char>(service.radio ? 0x02 : 0x01)};
    PutText(descriptor, kProviderName);
    PutText(descriptor, service.name);
    descriptor[1] = static_cast<unsigned char>(descriptor.size() - 2);
    // running_status 4 (running), free_CA_mode, descriptors_loop_length
    PutU16(e, static_cast<uint16_t>(0x8000 | (service.scrambled ? 0x1000 : 0) | descriptor.size()));
    e.insert(e.end(), descriptor.begin(), descriptor.end());
    return e;
}

// A table of entries after a fixed part, split into sections of at most kMaxSection bytes.
// head(section, last) makes a section's start; the entries follow, then the CRC_32.
template <typename Head>
std::vector<Bytes> Split(const std::vector<Bytes>& entries, size_t headSize, Head head,
                         size_t tailReserve = 0) {
    std::vector<std::vector<const Bytes*>> groups(1);
    size_t used = headSize + tailReserve + 4;
    for (const Bytes& e : entries) {
        if (used + e.size() > kMaxSection && !groups.back().empty()) {
            groups.emplace_back();
            used = headSize + tailReserve + 4;
        }
        groups.back().push_back(&e);
        used += e.size();
    }
    std::vector<Bytes> sections;
    uint8_t last = static_cast<uint8_t>(groups.size() - 1);
    for (size_t i = 0; i < groups.size(); ++i) {
        Bytes s = head(static_cast<uint8_t>(i), last, groups[i]);
        sections.push_back(FinishSection(s));
    }
    return sections;
}

std::vector<Bytes> Sdt(const sky::Transponder& t, uint16_t onid, bool actual) {
    std::vector<Bytes> entries;
    for (const sky::Service& service : t.services)
        entries.push_back(ServiceEntry(service));
    return Split(entries, 11, [&](uint8_t section, uint8_t last, const auto& group) {
        Bytes s = LongHeader(actual ? 0x42 : 0x46, t.transportStreamId, 0, section, last);
        PutU16(s, onid);
        s.push_back(0xFF);
        for (const Bytes* e : group)
            s.insert(s.end(), e->begin(), e->end());
        return s;
    });
}

Bytes DeliveryDescriptor(const sky::Satellite& satellite, const sky::Transponder& t) {
    Bytes d = {0x43, 11};
    PutBcd(d, t.frequencyKhz / 10, 8);
    int16_t position = satellite.positionTenths;
    PutBcd(d, static_cast<uint64_t>(position < 0 ? -position : position), 4);
    static const uint8_t kModulationType[] = {1, 2, 3, 0}; // QPSK, 8PSK, 16-QAM code, auto
    bool s2 = t.delivery == sky::Delivery::kDvbS2;
    d.push_back(static_cast<unsigned char>(
        (position >= 0 ? 0x80 : 0) | static_cast<int>(t.polarisation) << 5 |
        (s2 ? t.rollOff << 3 | 0x04 : 0) | kModulationType[t.modulation & 3]));
    Bytes rate; // 7 digits, Msymbol/s with the point after the third, then FEC_inner
    PutBcd(rate, static_cast<uint64_t>(t.symbolRate) * 100, 8);
    d.push_back(rate[0]);
    d.push_back(rate[1]);
    d.push_back(rate[2]);
    d.push_back(static_cast<unsigned char>(rate[3] | (t.fec & 0x0F)));
    return d;
}

std::vector<Bytes> Nit(const sky::Satellite& satellite) {
    std::vector<Bytes> entries;
    for (const sky::Transponder& t : satellite.transponders) {
        Bytes descriptors = DeliveryDescriptor(satellite, t);
        if (!t.services.empty()) {
            Bytes list = {0x41, 0};
            for (const sky::Service& service : t.services) {
                PutU16(list, service.id);
                list.push_back(service.radio ? 0x02 : 0x01);
            }
            list[1] = static_cast<unsigned char>(list.size() - 2);
            descriptors.insert(descriptors.end(), list.begin(), list.end());
        }
        Bytes e;
        PutU16(e, t.transportStreamId);
        PutU16(e, satellite.originalNetworkId);
        PutLoop(e, descriptors);
        entries.push_back(e);
    }
    Bytes name = {0x40};
    PutText(name, satellite.networkName);
    return Split(entries, 10 + name.size() + 2,
                 [&](uint8_t section, uint8_t last, const auto& group) {
                     Bytes s = LongHeader(0x40, satellite.networkId, 0, section, last);
                     PutLoop(s, name);
                     Bytes loop;
                     for (const Bytes* e : group)
                         loop.insert(loop.end(), e->begin(), e->end());
                     PutLoop(s, loop);
                     return s;
                 });
}

Bytes Ecm(bool odd) {
    Bytes s = {static_cast<unsigned char>(odd ? 0x81 : 0x80), 0x70, 0x00};
    PutU16(s, kCaSystemId);
    s.insert(s.end(), kEvenControlWord, kEvenControlWord + 8);
    s.insert(s.end(), kOddControlWord, kOddControlWord + 8);
    return FinishSection(s, false);
}

// EIT present (section 0) or following (1) of a service at time now: one-hour events on the
// hour, named after the service and the hour.
Bytes Eit(const Mux& mux, const sky::Service& service, int section, uint64_t now) {
    uint64_t hour = now / 3600 + static_cast<uint64_t>(section);
    Bytes s = LongHeader(0x4E, service.id, static_cast<uint8_t>(now / 3600 % 32),
                         static_cast<uint8_t>(section), 1);
    PutU16(s, mux.transportStreamId);
    PutU16(s, mux.originalNetworkId);
    s.push_back(1);    // segment_last_section_number
    s.push_back(0x4E); // last_table_id
    PutU16(s, static_cast<uint16_t>(hour & 0xFFFF));
    PutUtc(s, hour * 3600);
    s.insert(s.end(), {0x01, 0x00, 0x00}); // one hour
    unsigned clock = static_cast<unsigned>(hour % 24);
    std::string name =
        service.name + " at " + std::to_string(clock / 10) + std::to_string(clock % 10) + ":00";
    Bytes descriptor = {0x4D, 0, 'e', 'n', 'g'};
    PutText(descriptor, name);
    PutText(descriptor, section == 0 ? "On now" : "Next");
    descriptor[1] = static_cast<unsigned char>(descriptor.size() - 2);
    uint16_t status = section == 0 ? 4 : 1; // running, not running
    PutU16(s, static_cast<uint16_t>(status << 13 | (service.scrambled ? 0x1000 : 0) |
                                    descriptor.size()));
    s.insert(s.end(), descriptor.begin(), descriptor.end());
    return FinishSection(s);
}

Bytes Tdt(uint64_t now) {
    Bytes s = {0x70, 0x70, 0x00};
    PutUtc(s, now);
    return FinishSection(s, false);
}

Bytes Tot(uint64_t now) {
    Bytes s = {0x73, 0x70, 0x00};
    PutUtc(s, now);
    PutLoop(s, {});
    return FinishSection(s);
}

void PutPts(unsigned char* p, uint64_t pts) {
    p[0] = static_cast<unsigned char>(0x21 | ((pts >> 29) & 0x0E));
    p[1] = static_cast<unsigned char>(pts >> 22);
    p[2] = static_cast<unsigned char>(0x01 | ((pts >> 14) & 0xFE));
    p[3] = static_cast<unsigned char>(pts >> 7);
    p[4] = static_cast<unsigned char>(0x01 | ((pts << 1) & 0xFE));
}

void PutPcr(unsigned char* p, uint64_t ticks) {
    uint64_t base = ticks / 300 % kPcrModulus, extension = ticks % 300;
    p[0] = static_cast<unsigned char>(base >> 25);
    p[1] = static_cast<unsigned char>(base >> 17);
    p[2] = static_cast<unsigned char>(base >> 9);
    p[3] = static_cast<unsigned char>(base >> 1);
    p[4] = static_cast<unsigned char>((base & 1) << 7 | 0x7E | extension >> 8);
    p[5] = static_cast<unsigned char>(extension);
}

// A section in packets of its own: the first with pointer_field 0, the rest continuing, the
// last stuffed with FF.
std::vector<Bytes> Packetise(uint16_t pid, const Bytes& section) {
    std::vector<Bytes> packets;
    for (size_t at = 0; at < section.size() || packets.empty();) {
        Bytes p(kPacketSize, 0xFF);
        p[0] = kSyncByte;
        p[1] = static_cast<unsigned char>((packets.empty() ? 0x40 : 0) | pid >> 8);
        p[2] = static_cast<unsigned char>(pid);
        p[3] = 0x10;
        size_t start = 4;
        if (packets.empty()) p[start++] = 0; // pointer_field
        size_t take = std::min(section.size() - at, kPacketSize - start);
        std::memcpy(&p[start], section.data() + at, take);
        at += take;
        packets.push_back(p);
    }
    return packets;
}

Bytes Stuffing(uint16_t pid) {
    Bytes p(kPacketSize, 0xFF);
    p[0] = kSyncByte;
    p[1] = static_cast<unsigned char>(pid >> 8);
    p[2] = static_cast<unsigned char>(pid);
    p[3] = 0x10;
    return p;
}

// A packet waiting for its place in a block, and for a timed one what it carries.
struct Item {
    Bytes packet;
    bool timed = false;
    Timed how{};
};

Item Plain(Bytes packet) {
    Item item;
    item.packet = std::move(packet);
    return item;
}

// A timed PSI packet: the section is written at each pass; it must fit one packet.
Item TimedSection(uint16_t pid, Timed::Kind kind, uint16_t service, uint8_t section) {
    Item item = Plain(Stuffing(pid));
    item.packet[1] |= 0x40;
    item.packet[4] = 0;
    item.timed = true;
    item.how.kind = kind;
    item.how.service = service;
    item.how.section = section;
    return item;
}

// The frame of service k in block b: video (TV) or audio.
std::vector<Item> Frame(const sky::Service& service, size_t k, size_t block, bool video) {
    size_t count = video ? kVideoPackets : kAudioPackets;
    uint16_t pid = video ? VideoPid(k) : AudioPid(k);
    bool pcr = video || service.radio;
    std::vector<Item> items;
    size_t offset = 0; // data byte of the PES
    for (size_t i = 0; i < count; ++i) {
        Item item = Plain(Bytes(kPacketSize, 0));
        unsigned char* p = item.packet.data();
        p[0] = kSyncByte;
        p[1] = static_cast<unsigned char>((i == 0 ? 0x40 : 0) | pid >> 8);
        p[2] = static_cast<unsigned char>(pid);
        p[3] = 0x10;
        size_t at = 4;
        if (i == 0) {
            item.timed = true;
            item.how.kind = video ? Timed::kVideoStart : Timed::kAudioStart;
            item.how.service = static_cast<uint16_t>(k);
            if (pcr) { // adaptation field: length 7, PCR flag, the PCR
                p[3] = 0x30;
                p[4] = 7;
                p[5] = 0x10;
                item.how.pcrAt = 6;
                at = 12;
            }
            item.how.payloadAt = static_cast<uint8_t>(at);
            size_t pesLength = video ? 0 : count * (kPacketSize - 4) - (at - 4) - 6;
            const unsigned char header[9] = {0x00,
                                             0x00,
                                             0x01,
                                             static_cast<unsigned char>(video ? 0xE0 : 0xC0),
                                             static_cast<unsigned char>(pesLength >> 8),
                                             static_cast<unsigned char>(pesLength),
                                             0x80,
                                             0x80,
                                             0x05};
            std::memcpy(p + at, header, sizeof header);
            item.how.ptsAt = static_cast<uint8_t>(at + 9);
            at += 14;
        }
        for (; at < kPacketSize; ++at, ++offset)
            p[at] = static_cast<unsigned char>(video ? offset + block : offset * 7 + block);
        items.push_back(std::move(item));
    }
    return items;
}

void ScramblePayload(unsigned char* p, unsigned control, const Mux& mux, size_t payloadAt) {
    p[3] = static_cast<unsigned char>((p[3] & 0x3F) | control << 6);
    CsaEncrypt(control == 3 ? mux.odd : mux.even, p + payloadAt,
               static_cast<unsigned>(kPacketSize - payloadAt));
}

size_t PayloadStart(const unsigned char* p) {
    return (p[3] & 0x20) != 0 ? 5 + p[4] : 4;
}

} // namespace

Mux::~Mux() {
    CsaKeyFree(even);
    CsaKeyFree(odd);
}

std::shared_ptr<const Mux> BuildMux(const sky::Satellite& satellite, const sky::Transponder& t) {
    auto mux = std::make_shared<Mux>();
    mux->transportStreamId = t.transportStreamId;
    mux->originalNetworkId = satellite.originalNetworkId;
    mux->services = t.services;
    mux->even = CsaKeyAlloc();
    mux->odd = CsaKeyAlloc();
    CsaKeySet(kEvenControlWord, mux->even);
    CsaKeySet(kOddControlWord, mux->odd);

    // What each block carries, before its place in the block.
    std::vector<std::vector<Item>> blocks(kBlocks);
    std::vector<std::vector<Item>> once; // groups of packets sent once a cycle
    auto sections = [&](uint16_t pid, const std::vector<Bytes>& list) {
        for (const Bytes& section : list) {
            std::vector<Item> group;
            for (Bytes& p : Packetise(pid, section))
                group.push_back(Plain(std::move(p)));
            once.push_back(std::move(group));
        }
    };
    sections(kNitPid, Nit(satellite));
    sections(kSdtPid, Sdt(t, satellite.originalNetworkId, true));
    for (const sky::Transponder& other : satellite.transponders)
        if (&other != &t && other.source == sky::SourceKind::kGenerator && !other.services.empty())
            sections(kSdtPid, Sdt(other, satellite.originalNetworkId, false));
    for (size_t k = 0; k < t.services.size(); ++k)
        for (uint8_t section = 0; section < 2; ++section)
            once.push_back({TimedSection(kEitPid, Timed::kEit, static_cast<uint16_t>(k), section)});
    once.push_back({TimedSection(kTimePid, Timed::kTdt, 0, 0)});
    once.push_back({TimedSection(kTimePid, Timed::kTot, 0, 0)});

    const std::vector<Bytes> pat = Packetise(kPatPid, Pat(t));
    std::vector<std::vector<Bytes>> pmts;
    for (size_t k = 0; k < t.services.size(); ++k)
        pmts.push_back(Packetise(sky::PmtPid(k), Pmt(t.services[k], k)));
    size_t psiPerPid[0x2000] = {};
    for (size_t b = 0; b < kBlocks; ++b) {
        std::vector<Item>& block = blocks[b];
        for (const Bytes& p : pat)
            block.push_back(Plain(p));
        for (size_t k = 0; k < t.services.size(); ++k) {
            for (const Bytes& p : pmts[k])
                block.push_back(Plain(p));
            if (t.services[k].scrambled)
                for (Bytes& p : Packetise(EcmPid(k), Ecm(b % 2 == 1)))
                    block.push_back(Plain(std::move(p)));
        }
    }
    for (size_t g = 0; g < once.size(); ++g)
        for (Item& item : once[g])
            blocks[g % kBlocks].push_back(std::move(item));
    // Stuffing up to a multiple of 16 packets of each PSI PID in the cycle.
    for (const std::vector<Item>& block : blocks)
        for (const Item& item : block)
            ++psiPerPid[PacketPid(item.packet.data())];
    size_t turn = 0;
    for (uint16_t pid = 0; pid < 0x2000; ++pid)
        for (size_t n = psiPerPid[pid]; n % kBlocks != 0; ++n)
            blocks[turn++ % kBlocks].push_back(Plain(Stuffing(pid)));
    for (size_t b = 0; b < kBlocks; ++b) {
        for (size_t k = 0; k < t.services.size(); ++k) {
            if (!t.services[k].radio)
                for (Item& item : Frame(t.services[k], k, b, true))
                    blocks[b].push_back(std::move(item));
            for (Item& item : Frame(t.services[k], k, b, false))
                blocks[b].push_back(std::move(item));
        }
    }

    // Packets in a block: the useful bit rate's share of 40 ms, or more when the block needs it.
    size_t most = 0;
    for (const std::vector<Item>& block : blocks)
        most = std::max(most, block.size());
    uint64_t rate = std::min<uint64_t>(sky::UsefulBitRate(t), kMaxBitRate);
    size_t fromRate = static_cast<size_t>(rate / 25 / (8 * kPacketSize));
    mux->blockPackets = std::max(fromRate, most + most / 8 + 1);
    mux->packets = kBlocks * mux->blockPackets;
    mux->clear.assign(mux->packets * kPacketSize, 0);
    Bytes null = Stuffing(kNullPid);
    unsigned counters[0x2000] = {};
    for (size_t b = 0; b < kBlocks; ++b) {
        std::vector<Item>& block = blocks[b];
        size_t next = 0;
        for (size_t slot = 0; slot < mux->blockPackets; ++slot) {
            size_t index = b * mux->blockPackets + slot;
            unsigned char* p = &mux->clear[index * kPacketSize];
            // Item j of m goes to slot j * B / m: spread evenly over the block.
            bool take = next < block.size() && slot == next * mux->blockPackets / block.size();
            const Bytes& packet = take ? block[next].packet : null;
            std::memcpy(p, packet.data(), kPacketSize);
            uint16_t pid = PacketPid(p);
            p[3] = static_cast<unsigned char>((p[3] & 0xF0) | (counters[pid]++ & 0x0F));
            if (!take) continue;
            if (block[next].timed) {
                Timed how = block[next].how;
                how.index = static_cast<uint32_t>(index);
                if (how.kind == Timed::kVideoStart || how.kind == Timed::kAudioStart)
                    how.scrambling = t.services[how.service].scrambled ? (b % 2 == 1 ? 3 : 2) : 0;
                mux->timed.push_back(how);
            }
            ++next;
        }
    }
    mux->cycle = mux->clear;
    // Scrambled services: every video and audio packet but the timed ones, made at each pass.
    std::vector<bool> scrambledPid(0x2000, false);
    for (size_t k = 0; k < t.services.size(); ++k)
        if (t.services[k].scrambled) scrambledPid[VideoPid(k)] = scrambledPid[AudioPid(k)] = true;
    for (size_t i = 0, timed = 0; i < mux->packets; ++i) {
        if (timed < mux->timed.size() && mux->timed[timed].index == i) {
            ++timed;
            continue;
        }
        unsigned char* p = &mux->cycle[i * kPacketSize];
        if (!scrambledPid[PacketPid(p)]) continue;
        ScramblePayload(p, (i / mux->blockPackets) % 2 == 1 ? 3 : 2, *mux, PayloadStart(p));
    }
    return mux;
}

void MakeTimed(const Mux& mux, const Timed& t, uint64_t pass, uint64_t epoch, unsigned char* out) {
    std::memcpy(out, mux.clear.data() + static_cast<size_t>(t.index) * kPacketSize, kPacketSize);
    uint64_t n = pass * mux.packets + t.index;
    uint64_t ticks = PacketTicks(mux, n);
    if (t.kind == Timed::kVideoStart || t.kind == Timed::kAudioStart) {
        if (t.pcrAt != 0) PutPcr(out + t.pcrAt, ticks);
        uint64_t block = n / mux.blockPackets;
        PutPts(out + t.ptsAt, (block * kFrameTicks + kPtsDelay) % kPcrModulus);
        if (t.scrambling != 0) ScramblePayload(out, t.scrambling, mux, t.payloadAt);
        return;
    }
    uint64_t now = epoch + ticks / 27000000;
    Bytes section;
    if (t.kind == Timed::kEit)
        section = Eit(mux, mux.services[t.service], t.section, now);
    else
        section = t.kind == Timed::kTdt ? Tdt(now) : Tot(now);
    if (section.size() <= kPacketSize - 5) std::memcpy(out + 5, section.data(), section.size());
}

} // namespace gen
} // namespace transport
} // namespace vcard
