// Commands on one session from many threads at once. The device answers each command with a
// byte count and bytes derived from the command's own input, so every call can check that it
// got its own answer and its own count, never another thread's. The smart-card operations
// share module-wide state by design and are made one at a time: they are not called here.
//
// These tests also run under ThreadSanitizer (the tsan preset), which reports any data race
// between the calls in the library and the device manager.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device/control_codes.h"
#include "support/test_support.h"

namespace olvtest {
namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 1000;

uint32_t Le32(const unsigned char* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Stream reads: as many bytes as the filter handle's low byte says (at least 1, at most the
// capacity), each the handle's second byte. NVRAM reads: the read length, each byte the first
// location byte. I2C reads: the leading byte, then each entry's bytes, the entry's byte2 in
// every one. Filter allocation: the handle is bytes 0 to 3 of the block, plus 1.
int DerivedAnswer(void*, const OLDM_TestCommand* command, const unsigned char* in,
                  unsigned char* out, OLDM_ULONG* bytesReturned, void*) {
    std::this_thread::yield(); // let the other threads' commands overlap this one
    const OLDM_ULONG capacity = out != nullptr ? command->outLength : 0;
    OLDM_ULONG count = 0;
    switch (command->controlCode) {
    case olv::code::kReadStream: {
        uint32_t handle = Le32(in);
        count = std::min<OLDM_ULONG>(capacity, 1 + (handle & 0xFF));
        std::memset(out, static_cast<unsigned char>(handle >> 8), count);
        break;
    }
    case olv::code::kNvramTransfer:
        count = std::min<OLDM_ULONG>(capacity, in[4]);
        std::memset(out, in[1], count);
        break;
    case olv::code::kFwI2cRead: {
        std::vector<unsigned char> response(1, in[0]);
        for (unsigned i = 0; i < in[0]; ++i)
            response.insert(response.end(), in[1 + 4 * i + 3], in[1 + 4 * i + 2]);
        count = std::min<OLDM_ULONG>(capacity, static_cast<OLDM_ULONG>(response.size()));
        std::memcpy(out, response.data(), count);
        break;
    }
    case olv::code::kAllocFilter: {
        uint32_t handle = Le32(in) + 1;
        unsigned char answer[6] = {static_cast<unsigned char>(handle),
                                   static_cast<unsigned char>(handle >> 8),
                                   static_cast<unsigned char>(handle >> 16),
                                   static_cast<unsigned char>(handle >> 24),
                                   in[5],
                                   in[6]};
        count = std::min<OLDM_ULONG>(capacity, sizeof answer);
        std::memcpy(out, answer, count);
        break;
    }
    case olv::code::kExtDiseqcCommand: // reply byte: the tuner; data: the message, echoed
        count = std::min<OLDM_ULONG>(capacity, 2u + in[4]);
        if (count >= 2) {
            out[0] = in[0];
            out[1] = static_cast<unsigned char>(count - 2);
            std::memcpy(out + 2, in + 5, count - 2);
        }
        break;
    default:
        return 1;
    }
    *bytesReturned = count;
    return 0;
}

class ConcurrencyTest : public LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        OLDM_TestSetRecording(0);
        OLDM_TestSetHandler(DerivedAnswer, nullptr);
        ASSERT_EQ(OL_OpenDevice("\\\\?\\root#olvtest#concurrency", &session_), 0);
    }
    void TearDown() override {
        OL_CloseDevice(session_);
        LibraryTest::TearDown();
    }

    // Runs work(thread, round) on kThreads threads at once, kRounds times each; work returns
    // an empty string when the call got its own answer, else what went wrong.
    template <typename Work> void RunTogether(Work work) {
        std::atomic<int> ready{0};
        std::atomic<int> wrong{0};
        std::vector<std::string> firstFault(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ++ready;
                while (ready.load() < kThreads)
                    std::this_thread::yield();
                for (int round = 0; round < kRounds; ++round) {
                    std::string fault = work(t, round);
                    if (fault.empty()) continue;
                    if (wrong.fetch_add(1) == 0) firstFault[t] = fault;
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        std::string faults;
        for (const std::string& fault : firstFault)
            faults += fault;
        EXPECT_EQ(wrong.load(), 0) << faults;
    }

    void* session_ = nullptr;
};

TEST_F(ConcurrencyTest, StreamReadsSeeTheirOwnByteCounts) {
    RunTogether([this](int thread, int round) -> std::string {
        const uint32_t handle = 0x10000u + static_cast<uint32_t>(thread) * 0x100u +
                                static_cast<uint32_t>(round * 7 + thread) % 256u;
        const uint32_t expected = 1 + (handle & 0xFF);
        Guarded buffer(256);
        OL_ULONG count = 0xDEAD;
        if (OL_VTReadStream(session_, handle, buffer.data(), 256, &count, nullptr) != 1)
            return "read failed; ";
        Bytes wanted(expected, static_cast<unsigned char>(handle >> 8));
        wanted.resize(256, 0xCC);
        if (count != expected || buffer.contents() != wanted || !buffer.guardsIntact())
            return "thread " + std::to_string(thread) + " got count " + std::to_string(count) +
                   " for " + std::to_string(expected) + "; ";
        return "";
    });
}

TEST_F(ConcurrencyTest, FirmwareI2cReadsSeeTheirOwnByteCounts) {
    RunTogether([this](int thread, int round) -> std::string {
        // One entry per thread and round: read (thread + round) % 200 + 1 bytes.
        const unsigned char length = static_cast<unsigned char>((thread + round) % 200 + 1);
        const unsigned char tag = static_cast<unsigned char>(thread);
        _sOL_SPL_I2CREAD_HDREQ request{};
        request.count = 1;
        request.entries[0] = OL_I2CREAD{0xA1, 0x00, tag, length};
        std::vector<unsigned char> response(1 + 255, 0xCC);
        OL_ULONG bytesRead = 0xDEAD;
        if (OL_FwInterface_I2C_Read(session_, &request,
                                    reinterpret_cast<_sOL_SPL_I2CREAD_HDRES*>(response.data()),
                                    static_cast<OL_ULONG>(response.size()), &bytesRead) != 1)
            return "read failed; ";
        Bytes wanted(1, 1);
        wanted.insert(wanted.end(), length, tag);
        wanted.resize(response.size(), 0xCC);
        if (bytesRead != 1u + length || response != wanted)
            return "thread " + std::to_string(thread) + " got count " + std::to_string(bytesRead) +
                   " for " + std::to_string(1 + length) + "; ";
        return "";
    });
}

// The operations that make heap blocks per call, and the NVRAM read's count, all at once.
TEST_F(ConcurrencyTest, AllocatingOperationsKeepTheirBlocksApart) {
    RunTogether([this](int thread, int round) -> std::string {
        std::string fault;
        const unsigned char tag = static_cast<unsigned char>(thread * 16 + round % 16);

        unsigned char data[64];
        unsigned char bytesRead = 0;
        const unsigned char length = static_cast<unsigned char>(round % 64 + 1);
        if (OL_VTReadNvram(session_, tag, 0, length, data, &bytesRead) != 1 ||
            bytesRead != length || std::count(data, data + length, tag) != length)
            fault += "NVRAM read; ";

        unsigned char message[6] = {tag, tag, tag, tag, tag, tag};
        unsigned char reply[6] = {};
        sOL_DiseqcSlaveCommand slave{0, 6, reply};
        if (OL_VTExtDiseqcCommand(session_, tag,
                                  sOL_DiseqcMasterCommand{{0xE0, 0x10, 0x38}, 6, message},
                                  &slave) != 1 ||
            slave.replyByte != tag || slave.replyLength != 6 || std::memcmp(reply, message, 6) != 0)
            fault += "DiSEqC; ";

        OL_ULONG filter = 0;
        unsigned char pattern[2] = {tag, 0xFF};
        if (OL_VTAllocFilter(session_, &filter, tag, 0, static_cast<unsigned short>(round), 2,
                             pattern, pattern, nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr,
                             nullptr) != 1 ||
            filter != (static_cast<OL_ULONG>(tag) | static_cast<OL_ULONG>(round) << 16) + 1)
            fault += "filter allocation; ";

        _sOL_SPL_FWIF_I2CREAD_HDREQ* list = OL_PushReadI2cAlloc(2);
        OL_PushReadI2cAccess(list, OL_I2CREAD{0xA1, 0, tag, 3}, 2);
        OL_PushReadI2cAccess(list, OL_I2CREAD{0xA1, 0, static_cast<unsigned char>(~tag), 2}, 2);
        unsigned char destination[5] = {};
        const unsigned char wanted[5] = {tag, tag, tag, static_cast<unsigned char>(~tag),
                                         static_cast<unsigned char>(~tag)};
        if (OL_ReadI2c(session_, list, _sOL_SPL_I2CREAD_FWIF_HDRES{0, destination}) !=
                OL_STATUS_SUCCESS ||
            std::memcmp(destination, wanted, 5) != 0)
            fault += "batched I2C read; ";
        OL_PushReadI2cFree(&list);
        return fault.empty() ? "" : "thread " + std::to_string(thread) + ": " + fault;
    });
}

} // namespace
} // namespace olvtest
