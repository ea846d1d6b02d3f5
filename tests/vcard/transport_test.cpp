// The virtual card's transport, driven through Transport::Handle with the command blocks the
// library sends: the generator's tables, PID and section filters, pipes, stream reads (plain and
// asynchronous), .ts files, descramblers, the block-manager report, and refused blocks.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OLOverlapped.h"
#include "vcard/transport/generator.h"
#include "vcard/transport/psi.h"
#include "vcard/transport/transport.h"

// The transport gives its refusal reasons to the device manager's trace; here they are kept.
namespace {
std::vector<std::string> notes;
}
namespace oldm {
void TraceNote(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    notes.push_back(text);
}
} // namespace oldm

namespace {

using Bytes = std::vector<unsigned char>;
namespace ts = vcard::transport;
using ts::kPacketSize;
namespace gen = vcard::transport::gen;

constexpr uint32_t kFilterCountCode = 0x222280, kIntelligent = 0x222284,
                   kFilterProperties = 0x222288, kAlloc = 0x22228C, kFree = 0x222290,
                   kModify = 0x222298, kStart = 0x22229C, kStop = 0x2222A0,
                   kProfileStart = 0x2222A4, kProfileStop = 0x2222A8, kProfileSet = 0x2222AC,
                   kAuto = 0x2222B0, kPipe = 0x2222B4, kDescramblerCount = 0x2222C0,
                   kDescramblerProperties = 0x2222C4, kDescramblerAlloc = 0x2222C8,
                   kDescramblerFree = 0x2222CC, kKeyword = 0x2222D0, kRead = 0x222822,
                   kBlockState = 0x22286E;

Bytes Le32(uint32_t v) {
    return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
}
uint32_t Le32At(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct AllocArgs {
    uint8_t type = 0;
    uint16_t pid = 0;
    Bytes value, mask;
    uint8_t flags = 0, units = 0, autoSetting = 0, code = 0;
    Bytes profile;
};

// The filter-allocation block as the library lays it out.
Bytes AllocBlock(const AllocArgs& a) {
    Bytes b = {a.type,
               a.flags,
               static_cast<unsigned char>(a.pid),
               static_cast<unsigned char>(a.pid >> 8),
               a.units,
               a.autoSetting,
               static_cast<unsigned char>(a.value.size())};
    b = Cat(Cat(b, a.value), a.mask);
    b.push_back(a.profile.empty() ? 0 : a.code);
    b.push_back(static_cast<unsigned char>(a.profile.size()));
    b = Cat(b, a.profile);
    b.push_back(0);
    return b;
}

struct Answer {
    int result = -1;
    uint32_t count = 0;
    Bytes out;
};

class TransportTest : public ::testing::Test {
  protected:
    void SetUp() override { notes.clear(); }

    void Open(const std::string& tsFile = "") {
        card_ = std::make_unique<vcard::Transport>(vcard::TransportConfig{tsFile});
        card_->SetSignal(true);
    }

    // Sends a command with an output block of outLength bytes between guard bytes; checks that
    // the guards hold and that the count stays within the block.
    Answer Send(uint32_t code, const Bytes& in, size_t outLength, void* overlapped = nullptr) {
        if (!card_) Open();
        constexpr size_t kGuard = 16;
        Bytes buffer(outLength + 2 * kGuard, 0xA5);
        Answer a;
        a.count = 0xDEADBEEF;
        EXPECT_TRUE(card_->Handle(
            this, code, in.empty() ? nullptr : in.data(), static_cast<uint32_t>(in.size()),
            outLength == 0 ? nullptr : buffer.data() + kGuard, static_cast<uint32_t>(outLength),
            &a.count, overlapped, &a.result));
        for (size_t i = 0; i < kGuard; ++i) {
            EXPECT_EQ(buffer[i], 0xA5) << "written before the block";
            EXPECT_EQ(buffer[kGuard + outLength + i], 0xA5) << "written past the block";
        }
        EXPECT_LE(a.count, outLength);
        if (a.count <= outLength)
            a.out.assign(buffer.begin() + kGuard, buffer.begin() + kGuard + a.count);
        return a;
    }

    uint32_t Alloc(const AllocArgs& args) {
        Answer a = Send(kAlloc, AllocBlock(args), 6);
        EXPECT_EQ(a.result, 0);
        EXPECT_EQ(a.count, 6u);
        return a.count == 6 ? Le32At(a.out, 0) : 0;
    }
    uint32_t Started(const AllocArgs& args) {
        uint32_t handle = Alloc(args);
        EXPECT_EQ(Send(kStart, Le32(handle), 0).result, 0);
        return handle;
    }
    Bytes Read(uint32_t handle, size_t capacity) {
        Answer a = Send(kRead, Le32(handle), capacity);
        EXPECT_EQ(a.result, 0);
        return a.out;
    }
    // The first section a section filter on pid with table_id tableId delivers.
    Bytes Section(uint16_t pid, uint8_t tableId) {
        AllocArgs args;
        args.type = 1;
        args.pid = pid;
        args.value = {tableId};
        args.mask = {0xFF};
        uint32_t handle = Started(args);
        Bytes section = Read(handle, 4096);
        EXPECT_GE(section.size(), 3u);
        if (section.size() < 3) return section;
        size_t size = ts::SectionSize(section.data());
        EXPECT_EQ(section.size() % size, 0u) << "whole sections";
        for (size_t at = size; at + size <= section.size(); at += size)
            EXPECT_EQ(0, std::memcmp(&section[at], section.data(), size)) << "the same section";
        section.resize(ts::SectionSize(section.data()));
        return section;
    }

    std::unique_ptr<vcard::Transport> card_;
};

uint16_t Pid(const unsigned char* p) {
    return ts::PacketPid(p);
}

// Packets of pid in the cycle, in order.
std::vector<Bytes> CyclePackets(const unsigned char* cycle, uint16_t pid) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < gen::kCyclePackets; ++i) {
        const unsigned char* p = cycle + i * kPacketSize;
        if (Pid(p) == pid) out.emplace_back(p, p + kPacketSize);
    }
    return out;
}

TEST_F(TransportTest, Crc32IsTheMpeg2Crc) {
    const char check[] = "123456789";
    EXPECT_EQ(ts::Crc32Mpeg2(reinterpret_cast<const unsigned char*>(check), 9), 0x0376E6E7u);
}

TEST_F(TransportTest, GeneratorTablesLeadFromPatToPmtAndNameTheService) {
    Bytes pat = Section(0x0000, 0x00);
    ASSERT_EQ(pat.size(), 16u);
    EXPECT_EQ(ts::Crc32Mpeg2(pat.data(), pat.size()), 0u);
    EXPECT_EQ(pat[3] << 8 | pat[4], gen::kTransportStreamId);
    EXPECT_EQ(pat[8] << 8 | pat[9], gen::kProgramNumber);
    uint16_t pmtPid = static_cast<uint16_t>((pat[10] & 0x1F) << 8 | pat[11]);
    EXPECT_EQ(pmtPid, 0x0100);

    Bytes pmt = Section(pmtPid, 0x02);
    ASSERT_GE(pmt.size(), 16u);
    EXPECT_EQ(ts::Crc32Mpeg2(pmt.data(), pmt.size()), 0u);
    EXPECT_EQ(pmt[3] << 8 | pmt[4], gen::kProgramNumber);
    EXPECT_EQ((pmt[8] & 0x1F) << 8 | pmt[9], 0x0101) << "PCR PID";
    size_t at = 12 + ((pmt[10] & 0x0F) << 8 | pmt[11]);
    std::vector<std::pair<int, int>> streams;
    while (at + 5 <= pmt.size() - 4) {
        streams.emplace_back(pmt[at], (pmt[at + 1] & 0x1F) << 8 | pmt[at + 2]);
        at += 5 + ((pmt[at + 3] & 0x0F) << 8 | pmt[at + 4]);
    }
    EXPECT_EQ(streams, (std::vector<std::pair<int, int>>{{0x02, 0x0101}, {0x04, 0x0102}}));

    Bytes sdt = Section(0x0011, 0x42);
    ASSERT_GE(sdt.size(), 20u);
    EXPECT_EQ(ts::Crc32Mpeg2(sdt.data(), sdt.size()), 0u);
    EXPECT_EQ(sdt[8] << 8 | sdt[9], gen::kOriginalNetworkId);
    EXPECT_EQ(sdt[11] << 8 | sdt[12], gen::kProgramNumber) << "service_id";
    const unsigned char* d = &sdt[16]; // service_descriptor
    ASSERT_EQ(d[0], 0x48);
    std::string provider(reinterpret_cast<const char*>(d + 4), d[3]);
    const unsigned char* name = d + 4 + d[3];
    EXPECT_EQ(provider, "OLVantra");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name + 1), name[0]), "Virtual Channel 1");
}

TEST_F(TransportTest, PidFiltersGetExactlyTheirPacketsWhileAnotherFilterIsRead) {
    AllocArgs whole;
    whole.pid = 0x2000;
    AllocArgs video;
    video.pid = gen::kVideoPid;
    AllocArgs pat;
    pat.pid = 0x0000;
    uint32_t all = Started(whole);
    uint32_t one = Started(video);
    uint32_t two = Started(pat);

    // Two cycles through the whole-stream filter: the stream as the generator sends it.
    Bytes stream = Read(all, 2 * gen::kCyclePackets * kPacketSize);
    ASSERT_EQ(stream.size(), 2 * gen::kCyclePackets * kPacketSize);
    EXPECT_EQ(0, std::memcmp(stream.data(), gen::Cycle(), gen::kCyclePackets * kPacketSize));
    EXPECT_EQ(0, std::memcmp(stream.data() + gen::kCyclePackets * kPacketSize, gen::Cycle(),
                             gen::kCyclePackets * kPacketSize));

    // Meanwhile the other filters collected their PIDs' packets, in order; a buffer that is
    // not a multiple of 188 gets whole packets only.
    for (auto [handle, pid] : {std::pair<uint32_t, uint16_t>{one, gen::kVideoPid}, {two, 0}}) {
        std::vector<Bytes> expected = CyclePackets(gen::Cycle(), pid);
        Bytes got = Read(handle, 2 * expected.size() * kPacketSize + 100);
        ASSERT_EQ(got.size(), 2 * expected.size() * kPacketSize) << "PID " << pid;
        for (size_t i = 0; i < got.size() / kPacketSize; ++i)
            ASSERT_EQ(Bytes(got.begin() + i * kPacketSize, got.begin() + (i + 1) * kPacketSize),
                      expected[i % expected.size()])
                << "packet " << i;
    }
}

TEST_F(TransportTest, ReadsAreWholePacketsAndTheStreamRunsOnFromWhereItStopped) {
    AllocArgs video;
    video.pid = gen::kVideoPid;
    uint32_t handle = Started(video);
    std::vector<Bytes> expected = CyclePackets(gen::Cycle(), gen::kVideoPid);
    Bytes first = Read(handle, kPacketSize * 3 + 187);
    Bytes second = Read(handle, kPacketSize * 2);
    ASSERT_EQ(first.size(), 3 * kPacketSize);
    ASSERT_EQ(second.size(), 2 * kPacketSize);
    Bytes both = Cat(first, second);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(Bytes(both.begin() + i * kPacketSize, both.begin() + (i + 1) * kPacketSize),
                  expected[i]);
}

TEST_F(TransportTest, WithoutSignalTheStreamStandsStill) {
    Open();
    card_->SetSignal(false);
    AllocArgs video;
    video.pid = gen::kVideoPid;
    uint32_t handle = Started(video);
    Answer a = Send(kRead, Le32(handle), 4096);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.count, 0u);
    card_->SetSignal(true);
    Bytes got = Read(handle, kPacketSize);
    ASSERT_EQ(got.size(), kPacketSize);
    EXPECT_EQ(got, CyclePackets(gen::Cycle(), gen::kVideoPid)[0]) << "nothing was skipped";
}

struct PatternCase {
    const char* name;
    Bytes value, mask;
    bool passes;
};

TEST_F(TransportTest, SectionFiltersPassSectionsMatchingValueUnderMask) {
    // The SDT: 42 F0 len | tsid 00 01 | C1 00 00 | onid FF 01 ...
    const PatternCase cases[] = {
        {"table_id", {0x42}, {0xFF}, true},
        {"other table_id", {0x46}, {0xFF}, false},
        {"upper nibble only", {0x4F}, {0xF0}, true},
        {"mask 0 passes all", {0x00}, {0x00}, true},
        {"tsid with length skipped", {0x42, 0, 0, 0x00, 0x01}, {0xFF, 0, 0, 0xFF, 0xFF}, true},
        {"other tsid", {0x42, 0, 0, 0x00, 0x02}, {0xFF, 0, 0, 0xFF, 0xFF}, false},
        {"onid", {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x01}, {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, true},
    };
    for (const PatternCase& c : cases) {
        Open();
        AllocArgs args;
        args.type = 1;
        args.pid = gen::kSdtPid;
        args.value = c.value;
        args.mask = c.mask;
        uint32_t handle = Started(args);
        Bytes got = Read(handle, 4096);
        if (!c.passes) {
            EXPECT_TRUE(got.empty()) << c.name;
            continue;
        }
        ASSERT_FALSE(got.empty()) << c.name;
        EXPECT_EQ(got[0], 0x42) << c.name;
        EXPECT_EQ(got.size() % ts::SectionSize(got.data()), 0u) << c.name << ": whole sections";
    }
}

TEST_F(TransportTest, ModifyingTheFilterChangesWhichSectionsPass) {
    AllocArgs args;
    args.type = 1;
    args.pid = gen::kSdtPid;
    args.value = {0x42};
    args.mask = {0xFF};
    uint32_t handle = Started(args);
    // A buffer of exactly one SDT leaves nothing collected under the old pattern.
    size_t sdt = ts::SectionSize(gen::Cycle() + 2 * kPacketSize + 5);
    EXPECT_EQ(Read(handle, sdt).size(), sdt);
    EXPECT_EQ(Send(kModify, Cat(Le32(handle), {1, 0x4A, 0xFF}), 0).result, 0);
    EXPECT_TRUE(Read(handle, 4096).empty());
    EXPECT_EQ(Send(kModify, Cat(Le32(handle), {1, 0x40, 0xF0}), 0).result, 0);
    EXPECT_FALSE(Read(handle, 4096).empty());
}

TEST_F(TransportTest, ASectionLargerThanTheBufferIsRefusedAndStaysQueued) {
    AllocArgs args;
    args.type = 1;
    args.pid = gen::kSdtPid;
    uint32_t handle = Started(args);
    Answer small = Send(kRead, Le32(handle), 10);
    EXPECT_NE(small.result, 0);
    EXPECT_EQ(small.count, 0u);
    EXPECT_FALSE(notes.empty());
    Bytes got = Read(handle, 60);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0], 0x42);
    EXPECT_EQ(got.size(), ts::SectionSize(got.data())) << "the 50-byte SDT, whole";
}

TEST_F(TransportTest, SectionsSpanningPacketsAreReassembledFromAFile) {
    // A 300-byte private section (table_id 0x80) over two packets, then a PAT-like section
    // and a section whose CRC is wrong, on PID 0x0300; a section filter with mask 0 keeps the
    // good ones only.
    auto section = [](uint8_t table, size_t size, bool goodCrc) {
        Bytes s(size);
        s[0] = table;
        s[1] = static_cast<unsigned char>(0xB0 | ((size - 3) >> 8));
        s[2] = static_cast<unsigned char>(size - 3);
        for (size_t i = 3; i < size - 4; ++i)
            s[i] = static_cast<unsigned char>(i);
        uint32_t crc = ts::Crc32Mpeg2(s.data(), size - 4) ^ (goodCrc ? 0 : 1);
        for (int k = 0; k < 4; ++k)
            s[size - 4 + k] = static_cast<unsigned char>(crc >> (24 - 8 * k));
        return s;
    };
    Bytes big = section(0x80, 300, true), small = section(0x81, 20, true),
          bad = section(0x82, 20, false);
    Bytes payload = Cat(Cat(Cat(Bytes{0}, big), small), bad);
    payload.resize(2 * 184, 0xFF);
    std::string path = ::testing::TempDir() + "vcard_sections.ts";
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < 2; ++i) {
            unsigned char head[4] = {0x47, static_cast<unsigned char>((i == 0 ? 0x40 : 0) | 0x03),
                                     0x00, static_cast<unsigned char>(0x10 | i)};
            std::fwrite(head, 1, 4, f);
            std::fwrite(payload.data() + 184 * i, 1, 184, f);
        }
        std::fclose(f);
    }
    Open(path);
    AllocArgs args;
    args.type = 1;
    args.pid = 0x0300;
    uint32_t handle = Started(args);
    EXPECT_EQ(Read(handle, 320), Cat(big, small));
    // With room for the third section as well, the bad one is still left out.
    EXPECT_EQ(Read(handle, 340), Cat(big, small));
    std::remove(path.c_str());
}

TEST_F(TransportTest, AFileIsCapturedByteExactAndLooped) {
    // Three junk bytes, 40 packets on PIDs 0x200 and 0x201 with distinct payloads, then half a
    // packet: the junk is skipped and the partial packet dropped.
    std::string path = ::testing::TempDir() + "vcard_capture.ts";
    std::vector<Bytes> wanted;
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite("\x01\x02\x03", 1, 3, f);
        for (int i = 0; i < 40; ++i) {
            Bytes p(kPacketSize);
            uint16_t pid = i % 2 == 0 ? 0x200 : 0x201;
            p[0] = 0x47;
            p[1] = static_cast<unsigned char>(pid >> 8);
            p[2] = static_cast<unsigned char>(pid);
            p[3] = static_cast<unsigned char>(0x10 | (i / 2 % 16));
            for (size_t k = 4; k < kPacketSize; ++k)
                p[k] = static_cast<unsigned char>(i * 3 + k);
            std::fwrite(p.data(), 1, p.size(), f);
            if (pid == 0x201) wanted.push_back(p);
        }
        Bytes half(94, 0x47);
        std::fwrite(half.data(), 1, half.size(), f);
        std::fclose(f);
    }
    Open(path);
    AllocArgs args;
    args.pid = 0x201;
    uint32_t handle = Started(args);
    Bytes got = Read(handle, 50 * kPacketSize);
    ASSERT_EQ(got.size(), 50 * kPacketSize);
    for (size_t i = 0; i < 50; ++i)
        ASSERT_EQ(Bytes(got.begin() + i * kPacketSize, got.begin() + (i + 1) * kPacketSize),
                  wanted[i % wanted.size()])
            << "packet " << i;
    std::remove(path.c_str());
}

TEST_F(TransportTest, AMissingFileGivesAnEmptyStreamWithAReason) {
    Open(::testing::TempDir() + "no-such-file.ts");
    AllocArgs args;
    args.pid = 0x2000;
    uint32_t handle = Started(args);
    Answer a = Send(kRead, Le32(handle), 4096);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.count, 0u);
    EXPECT_FALSE(notes.empty());
}

TEST_F(TransportTest, AnAsynchronousReadCompletesItsRecord) {
    AllocArgs args;
    args.pid = gen::kVideoPid;
    uint32_t handle = Started(args);
    OL_OVERLAPPED record;
    ASSERT_EQ(OL_OverlappedInit(&record), 0);
    Answer a = Send(kRead, Le32(handle), 4 * kPacketSize, &record);
    EXPECT_EQ(a.result, 0);
    ASSERT_EQ(OL_OverlappedWait(&record, 5000), 1);
    EXPECT_EQ(record.result, 0);
    EXPECT_EQ(record.bytesTransferred, 4 * kPacketSize);
    EXPECT_EQ(a.count, 4 * kPacketSize);
    ASSERT_EQ(a.out.size(), 4 * kPacketSize);
    EXPECT_EQ(Bytes(a.out.begin(), a.out.begin() + kPacketSize),
              CyclePackets(gen::Cycle(), gen::kVideoPid)[0]);
    OL_OverlappedDestroy(&record);

    OL_OVERLAPPED unprepared{};
    EXPECT_NE(Send(kRead, Le32(handle), kPacketSize, &unprepared).result, 0);
}

struct KeyCase {
    const char* name;
    bool even, odd;
};

TEST_F(TransportTest, ScrambledPacketsComeOutClearForTheKeywordsSet) {
    const KeyCase cases[] = {
        {"no keyword", false, false}, {"even only", true, false}, {"both", true, true}};
    std::vector<Bytes> clear = CyclePackets(gen::ClearCycle(), gen::kScrambledPid);
    std::vector<Bytes> sent = CyclePackets(gen::Cycle(), gen::kScrambledPid);
    for (const KeyCase& c : cases) {
        Open();
        Answer d = Send(kDescramblerAlloc, {1, 0, 0, 0x02, 0x01, 0xFF}, 1);
        ASSERT_EQ(d.result, 0);
        ASSERT_EQ(d.count, 1u);
        uint8_t number = d.out[0];
        auto keyword = [&](const unsigned char* cw, uint8_t selector) {
            Bytes block = {number, 8};
            block.insert(block.end(), cw, cw + 8);
            block.push_back(selector);
            EXPECT_EQ(Send(kKeyword, block, 0).result, 0);
        };
        if (c.even) keyword(gen::kEvenControlWord, 0);
        if (c.odd) keyword(gen::kOddControlWord, 1);
        Answer props = Send(kDescramblerProperties, {number}, 3);
        EXPECT_EQ(props.out, (Bytes{1, 1, static_cast<unsigned char>(c.even | c.odd << 1)}));

        AllocArgs args;
        args.pid = gen::kScrambledPid;
        uint32_t handle = Started(args);
        Bytes got = Read(handle, sent.size() * kPacketSize);
        ASSERT_EQ(got.size(), sent.size() * kPacketSize);
        size_t clearSeen = 0, scrambledSeen = 0;
        for (size_t i = 0; i < sent.size(); ++i) {
            Bytes p(got.begin() + i * kPacketSize, got.begin() + (i + 1) * kPacketSize);
            bool odd = ts::ScramblingControl(sent[i].data()) == 3;
            bool keyed = odd ? c.odd : c.even;
            ASSERT_NE(ts::ScramblingControl(sent[i].data()), 0u);
            if (keyed) {
                ASSERT_EQ(p, clear[i]) << c.name << " packet " << i;
                if (ts::PayloadUnitStart(p.data())) {
                    EXPECT_EQ(Bytes(p.begin() + 4, p.begin() + 8), (Bytes{0, 0, 1, 0xC0}));
                }
                ++clearSeen;
            } else {
                ASSERT_EQ(p, sent[i]) << c.name << " packet " << i;
                ++scrambledSeen;
            }
        }
        EXPECT_EQ(clearSeen, c.even * sent.size() / 2 + c.odd * sent.size() / 2) << c.name;
        EXPECT_EQ(scrambledSeen, sent.size() - clearSeen) << c.name;
    }
}

TEST_F(TransportTest, DescramblersAreCountedBoundOncePerPidAndFreed) {
    EXPECT_EQ(Send(kDescramblerCount, {}, 1).out, Bytes{8});
    Answer first = Send(kDescramblerAlloc, {0, 0, 0, 0x02, 0x01, 3}, 1);
    EXPECT_EQ(first.out, Bytes{3}) << "the number asked for, when free";
    EXPECT_NE(Send(kDescramblerAlloc, {0, 0, 0, 0x02, 0x01, 0}, 1).result, 0) << "PID taken";
    EXPECT_EQ(Send(kDescramblerAlloc, {0, 0, 0, 0x03, 0x01, 3}, 1).out, Bytes{0})
        << "a taken number gives the lowest free one";
    EXPECT_EQ(Send(kDescramblerFree, {3}, 0).result, 0);
    EXPECT_EQ(Send(kDescramblerProperties, {3}, 3).out, (Bytes{1, 0, 0}));
    EXPECT_NE(Send(kDescramblerFree, {3}, 0).result, 0);
    EXPECT_EQ(Send(kDescramblerAlloc, {0, 0, 0, 0x02, 0x01, 0xFF}, 1).result, 0)
        << "PID free again";
}

TEST_F(TransportTest, FiltersHaveDistinctHandlesThatDieWithTheirFilter) {
    EXPECT_EQ(Send(kFilterCountCode, {}, 1).out, Bytes{32});
    EXPECT_EQ(Send(kIntelligent, {}, 4).out, (Bytes{8, 8, 3, 0}));
    std::vector<uint32_t> handles;
    AllocArgs args;
    for (int i = 0; i < 32; ++i)
        handles.push_back(Alloc(args));
    for (size_t i = 0; i < handles.size(); ++i) {
        EXPECT_NE(handles[i], 0u);
        for (size_t k = 0; k < i; ++k)
            EXPECT_NE(handles[i], handles[k]);
    }
    EXPECT_NE(Send(kAlloc, AllocBlock(args), 6).result, 0) << "all 32 in use";
    EXPECT_EQ(Send(kFree, Le32(handles[5]), 0).result, 0);
    uint32_t again = Alloc(args);
    EXPECT_NE(again, handles[5]);
    EXPECT_NE(Send(kStart, Le32(handles[5]), 0).result, 0) << "a freed handle names nothing";
    EXPECT_EQ(Send(kStart, Le32(again), 0).result, 0);
    EXPECT_EQ(Send(kFilterProperties, {static_cast<unsigned char>((again & 0xFF) - 1)}, 4).out,
              (Bytes{0, 16, 2, 0}));
}

TEST_F(TransportTest, AllocationReportsProfileAndAutomaticDescrambling) {
    AllocArgs args;
    args.pid = 0x0101;
    args.autoSetting = 1;
    args.code = 1;
    args.profile = {0x00, 0x00, 0x01};
    Answer a = Send(kAlloc, AllocBlock(args), 6);
    ASSERT_EQ(a.result, 0);
    EXPECT_EQ(Bytes(a.out.begin() + 4, a.out.end()), (Bytes{1, 1}));
    uint32_t handle = Le32At(a.out, 0);
    // Pipe extension without action: profile kept (length 0), automatic descrambling off.
    Answer p = Send(kPipe, Cat(Le32(handle), {0, 0, 0, 0, 0, 0, 0, 0, 0}), 2);
    EXPECT_EQ(p.out, (Bytes{1, 0}));

    EXPECT_EQ(Send(kProfileSet, {2, 0x01, 0x01, 0, 1, 2, 0xAB, 0xCD}, 0).result, 0);
    EXPECT_EQ(Send(kProfileStart, {2, 0, 0, 0}, 0).result, 0);
    EXPECT_EQ(Send(kProfileStop, {2, 0, 0, 0}, 0).result, 0);
    EXPECT_NE(Send(kProfileStart, {3, 0, 0, 0}, 0).result, 0) << "never set";
    EXPECT_EQ(Send(kAuto, {1, 0x02, 0x01, 1}, 0).result, 0);
}

TEST_F(TransportTest, APipeExtensionAddsAndRemovesPids) {
    AllocArgs args;
    args.pid = gen::kPatPid;
    uint32_t handle = Started(args);
    const Bytes tail = {0, 0, 0, 0, 0, 0};
    Answer add = Send(kPipe, Cat(Cat(Le32(handle), {1, 0x00, 0x01}), tail), 2);
    ASSERT_EQ(add.result, 0);
    Bytes got = Read(handle, 64 * kPacketSize);
    std::vector<uint16_t> pids;
    for (size_t i = 0; i < got.size(); i += kPacketSize)
        pids.push_back(Pid(&got[i]));
    ASSERT_EQ(pids.size(), 64u);
    for (size_t i = 0; i < pids.size(); ++i)
        EXPECT_EQ(pids[i], i % 2 == 0 ? 0x0000 : 0x0100);

    EXPECT_EQ(Send(kPipe, Cat(Cat(Le32(handle), {2, 0x00, 0x00}), tail), 2).result, 0);
    got = Read(handle, 8 * kPacketSize);
    ASSERT_EQ(got.size(), 8 * kPacketSize);
    for (size_t i = 0; i < got.size(); i += kPacketSize)
        EXPECT_EQ(Pid(&got[i]), 0x0100);
    EXPECT_NE(Send(kPipe, Cat(Cat(Le32(handle), {2, 0x00, 0x00}), tail), 2).result, 0)
        << "PID 0 is gone already";
}

TEST_F(TransportTest, TheBlockManagerReportsBufferedAndLostUnits) {
    AllocArgs reader;
    reader.pid = 0x2000;
    AllocArgs idle;
    idle.pid = 0x2000;
    idle.units = 1; // 64 KiB: 348 whole packets
    uint32_t read = Started(reader);
    uint32_t kept = Started(idle);
    uint32_t stopped = Alloc(AllocArgs{});
    Bytes got = Read(read, 5000 * kPacketSize);
    ASSERT_EQ(got.size(), 5000 * kPacketSize);

    Answer a = Send(kBlockState, {}, 8 + 3 * 16);
    ASSERT_EQ(a.result, 0);
    ASSERT_EQ(a.count, 8u + 3 * 16);
    EXPECT_EQ(Bytes(a.out.begin(), a.out.begin() + 4), (Bytes{1, 3, 1, 3}));
    EXPECT_EQ(Le32At(a.out, 4), 5000u) << "packets received";
    const unsigned char* e = &a.out[8];
    EXPECT_EQ(Le32At(a.out, 8), read);
    EXPECT_EQ(Bytes(e + 4, e + 8), (Bytes{0, 2, 0x00, 0x20}));
    EXPECT_EQ(Le32At(a.out, 16), 0u);
    EXPECT_EQ(Le32At(a.out, 24), kept);
    EXPECT_EQ(Le32At(a.out, 32), 348 * kPacketSize);
    EXPECT_EQ(Le32At(a.out, 36), 5000u - 348);
    EXPECT_EQ(Le32At(a.out, 40), stopped);
    EXPECT_EQ(a.out[45], 1) << "allocated, not running";

    Answer header = Send(kBlockState, {}, 8 + 16 + 15);
    EXPECT_EQ(header.count, 8u + 16) << "only whole entries";
    EXPECT_EQ(header.out[3], 1);
}

TEST_F(TransportTest, ConcurrentReadsEachGetWholePacketsOfTheirPid) {
    Open();
    const uint16_t pids[] = {gen::kVideoPid, gen::kScrambledPid, gen::kPatPid, 0x2000};
    std::vector<uint32_t> handles;
    for (uint16_t pid : pids) {
        AllocArgs args;
        args.pid = pid;
        handles.push_back(Started(args));
    }
    std::vector<std::thread> threads;
    std::vector<int> faults(handles.size(), 0);
    for (size_t t = 0; t < handles.size(); ++t) {
        threads.emplace_back([&, t] {
            Bytes buffer(7 * kPacketSize + 5);
            Bytes in = Le32(handles[t]);
            for (int i = 0; i < 300; ++i) {
                uint32_t count = 0;
                int result = -1;
                card_->Handle(this, 0x222822, in.data(), 4, buffer.data(),
                              static_cast<uint32_t>(buffer.size()), &count, nullptr, &result);
                if (result != 0 || count % kPacketSize != 0 || count > buffer.size()) ++faults[t];
                for (size_t at = 0; at + kPacketSize <= count; at += kPacketSize)
                    if (buffer[at] != 0x47 || (pids[t] != 0x2000 && Pid(&buffer[at]) != pids[t]))
                        ++faults[t];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(faults, std::vector<int>(handles.size(), 0));
}

struct Malformed {
    const char* name;
    uint32_t code;
    Bytes in;
    size_t outLength;
};

TEST_F(TransportTest, MalformedCommandsAreRefusedWithAReason) {
    Open();
    AllocArgs section;
    section.type = 1;
    section.pid = 0x11;
    uint32_t pidFilter = Alloc(AllocArgs{});
    Bytes allocOk = AllocBlock(AllocArgs{});
    auto alloc = [](auto change) {
        AllocArgs a;
        change(a);
        return AllocBlock(a);
    };
    Bytes truncated = allocOk;
    truncated.pop_back();
    const Bytes keyword = {0, 8, 0x01, 0x02, 0x03, 0x06, 0x04, 0x05, 0x06, 0x0F, 0};
    Bytes keywordShort = keyword;
    keywordShort[1] = 7;
    Bytes keywordSelector = keyword;
    keywordSelector[10] = 2;
    const Malformed cases[] = {
        {"alloc of 9 bytes", kAlloc, Bytes(9), 6},
        {"alloc one byte short", kAlloc, truncated, 6},
        {"alloc one byte long", kAlloc, Cat(allocOk, {0}), 6},
        {"alloc output of 5", kAlloc, allocOk, 5},
        {"filter type 2", kAlloc, alloc([](AllocArgs& a) { a.type = 2; }), 6},
        {"PID 0x2001", kAlloc, alloc([](AllocArgs& a) { a.pid = 0x2001; }), 6},
        {"section filter on every PID", kAlloc,
         alloc([](AllocArgs& a) { a.type = 1, a.pid = 0x2000; }), 6},
        {"section pattern of 17", kAlloc,
         alloc([](AllocArgs& a) { a.type = 1, a.value = a.mask = Bytes(17); }), 6},
        {"unknown flag", kAlloc, alloc([](AllocArgs& a) { a.flags = 2; }), 6},
        {"buffer of 17 units", kAlloc, alloc([](AllocArgs& a) { a.units = 17; }), 6},
        {"auto setting 2", kAlloc, alloc([](AllocArgs& a) { a.autoSetting = 2; }), 6},
        {"profile code 2", kAlloc, alloc([](AllocArgs& a) { a.code = 2, a.profile = {1}; }), 6},
        {"profile of 33", kAlloc, alloc([](AllocArgs& a) { a.code = 1, a.profile = Bytes(33); }),
         6},
        {"free of an unknown handle", kFree, Le32(0x12345601), 0},
        {"start of handle 0", kStart, Le32(0), 0},
        {"stop with 3 bytes", kStop, {1, 1, 0}, 0},
        {"modify with lengths wrong", kModify, Cat(Le32(pidFilter), {2, 0, 0, 0}), 0},
        {"pipe action 3", kPipe, Cat(Le32(pidFilter), {3, 0, 0, 0, 0, 0, 0, 0, 0}), 2},
        {"pipe output of 1", kPipe, Cat(Le32(pidFilter), {0, 0, 0, 0, 0, 0, 0, 0, 0}), 1},
        {"read with 3 bytes", kRead, {1, 1, 0}, 4096},
        {"read of an unknown handle", kRead, Le32(0x00000F01), 4096},
        {"read into 187 bytes", kRead, Le32(pidFilter), 187},
        {"properties of filter 32", kFilterProperties, {32}, 4},
        {"properties output of 3", kFilterProperties, {0}, 3},
        {"count without output", kFilterCountCode, {}, 0},
        {"profile number 8", kProfileSet, {8, 0, 0, 0, 1, 1, 0}, 0},
        {"profile of no bytes", kProfileSet, {0, 0, 0, 0, 1, 0}, 0},
        {"profile start bytes set", kProfileStart, {0, 1, 0, 0}, 0},
        {"auto slot 8", kAuto, {8, 0, 0, 1}, 0},
        {"auto PID 0x2000", kAuto, {0, 0x00, 0x20, 1}, 0},
        {"descrambler 8 properties", kDescramblerProperties, {8}, 3},
        {"descrambler algorithm 2", kDescramblerAlloc, {2, 0, 0, 0, 1, 0}, 1},
        {"descrambler output of 0", kDescramblerAlloc, {1, 0, 0, 0, 1, 0}, 0},
        {"keyword for a free descrambler", kKeyword, keyword, 0},
        {"keyword length 7", kKeyword, keywordShort, 0},
        {"keyword selector 2", kKeyword, keywordSelector, 0},
        {"keyword block of 10", kKeyword, Bytes(keyword.begin(), keyword.end() - 1), 0},
        {"block state into 7", kBlockState, {}, 7},
    };
    for (const Malformed& c : cases) {
        notes.clear();
        Answer a = Send(c.code, c.in, c.outLength);
        EXPECT_NE(a.result, 0) << c.name;
        EXPECT_EQ(a.count, 0u) << c.name;
        ASSERT_FALSE(notes.empty()) << c.name << ": no reason given";
        for (const std::string& note : notes) {
            EXPECT_EQ(note.find("01 02 03 06"), std::string::npos) << "keyword traced";
            EXPECT_EQ(note.find("01020306"), std::string::npos) << "keyword traced";
        }
    }
    EXPECT_FALSE(card_->Handle(this, 0x222240, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr))
        << "a tuner command is not the transport's";
}

} // namespace
