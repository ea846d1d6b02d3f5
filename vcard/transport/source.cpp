// The two stream sources.
//
// Generator: the mux's cycle, repeated, with its timed packets made for each pass.
//
// File, framed as analysers frame MPEG-TS: sync is acquired where sync bytes stand at one pitch
// (188, 192 for M2TS with its 4-byte prefix, or 204 with 16 parity bytes) for kAcquirePackets
// packets in a row, or for every whole packet left at the end of the data (at least two, or a
// file of exactly one packet); in sync every packet whose sync byte is in place counts, and a
// missing sync byte loses sync, which is then acquired afresh. Bytes out of sync are skipped;
// more than kMaxSearch of them in a row end the stream (not a transport stream). A looped file
// starts again from the top: the first pass is passed on byte for byte; on later passes each
// PID's continuity counters are renumbered to run on, and the PCR PID's first packet with an
// adaptation field is marked discontinuous, so a decoder counts no error at the wrap. A file
// played once, a FIFO or device (read without blocking, never looped), ends the stream at its
// end. A file that fits in the read window is read once and played again from memory.
#include "vcard/transport/source.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "devmgr/backend.h"
#include "vcard/transport/psi.h"

namespace vcard {
namespace transport {
namespace {

class GeneratorSource : public Source {
  public:
    GeneratorSource(std::shared_ptr<const gen::Mux> mux, uint64_t epoch)
        : mux_(std::move(mux)), epoch_(epoch) {}

    const unsigned char* Peek(size_t* count) override {
        size_t index = static_cast<size_t>(number_ % mux_->packets);
        const std::vector<gen::Timed>& timed = mux_->timed;
        if (cursor_ < timed.size() && timed[cursor_].index == index) {
            if (!made_)
                gen::MakeTimed(*mux_, timed[cursor_], number_ / mux_->packets, epoch_, made);
            made_ = true;
            *count = 1;
            return made;
        }
        size_t end = cursor_ < timed.size() ? timed[cursor_].index : mux_->packets;
        *count = end - index;
        return mux_->Packet(index);
    }

    void Advance(size_t count) override {
        size_t index = static_cast<size_t>(number_ % mux_->packets);
        const std::vector<gen::Timed>& timed = mux_->timed;
        if (count != 0 && cursor_ < timed.size() && timed[cursor_].index == index) ++cursor_;
        number_ += count;
        made_ = false;
        if (number_ % mux_->packets == 0) cursor_ = 0;
    }

    size_t Due(uint64_t ticks, size_t count) override {
        // The last packet due: j x T / B <= the ticks into its block.
        uint64_t block = ticks / gen::kTicksPerBlock, into = ticks % gen::kTicksPerBlock;
        uint64_t in = ((into + 1) * mux_->blockPackets - 1) / gen::kTicksPerBlock;
        uint64_t last = block * mux_->blockPackets + in;
        if (last < number_) return 0;
        uint64_t due = last - number_ + 1;
        return due < count ? static_cast<size_t>(due) : count;
    }

    uint64_t NextDue() override { return gen::PacketTicks(*mux_, number_); }
    bool Ended() const override { return false; }

  private:
    std::shared_ptr<const gen::Mux> mux_;
    uint64_t epoch_;
    uint64_t number_ = 0; // packets handed out
    size_t cursor_ = 0;   // the next timed packet of the cycle
    bool made_ = false;
    unsigned char made[kPacketSize] = {};
};

// A file read with the operating system's own calls: a FIFO or device without blocking.
class RawFile {
  public:
    enum Read { kGot, kWouldBlock, kEnd, kFailed };

    ~RawFile() { Close(); }

    // False with the reason in *error. *regular: whether the file can start again.
    bool Open(const std::string& path, bool* regular, std::string* error) {
#if defined(_WIN32)
        file_ = std::fopen(path.c_str(), "rb");
        if (file_ == nullptr) return Fail(error);
        *regular = true;
        return true;
#else
        struct stat info;
        if (::stat(path.c_str(), &info) != 0) return Fail(error);
        if (S_ISDIR(info.st_mode)) {
            *error = "is a directory";
            return false;
        }
        *regular = S_ISREG(info.st_mode);
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (*regular ? 0 : O_NONBLOCK));
        if (fd_ < 0) return Fail(error);
        return true;
#endif
    }

    Read ReadSome(unsigned char* out, size_t room, size_t* got, std::string* error) {
        *got = 0;
#if defined(_WIN32)
        *got = std::fread(out, 1, room, file_);
        if (*got != 0) return kGot;
        if (!std::ferror(file_)) return kEnd;
        Fail(error);
        return kFailed;
#else
        for (;;) {
            ssize_t n = ::read(fd_, out, room);
            if (n > 0) {
                *got = static_cast<size_t>(n);
                return kGot;
            }
            if (n == 0) return kEnd;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
            Fail(error);
            return kFailed;
        }
#endif
    }

    bool Rewind() {
#if defined(_WIN32)
        return std::fseek(file_, 0, SEEK_SET) == 0;
#else
        return ::lseek(fd_, 0, SEEK_SET) == 0;
#endif
    }

    void Close() {
#if defined(_WIN32)
        if (file_ != nullptr) std::fclose(file_);
        file_ = nullptr;
#else
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
#endif
    }

  private:
    static bool Fail(std::string* error) {
        *error = std::strerror(errno);
        return false;
    }
#if defined(_WIN32)
    std::FILE* file_ = nullptr;
#else
    int fd_ = -1;
#endif
};

class FileSource : public Source {
  public:
    FileSource(const std::string& path, bool loop, uint64_t bitRate)
        : path_(path), raw_(kWindow), out_(kChunkPackets * kPacketSize), due_(kChunkPackets),
          lastCounter_(0x2000, -1), seen_(0x2000, false) {
        ticksPerPacket_ = 27e6 * 8 * kPacketSize / static_cast<double>(bitRate ? bitRate : 1);
        bool regular = false;
        std::string error;
        if (!file_.Open(path, &regular, &error)) {
            End(error);
            return;
        }
        loop_ = loop && regular;
    }

    const unsigned char* Peek(size_t* count) override {
        if (position_ == packets_) Fill();
        *count = packets_ - position_;
        return *count == 0 ? nullptr : out_.data() + position_ * kPacketSize;
    }
    void Advance(size_t count) override { position_ += count; }

    size_t Due(uint64_t ticks, size_t count) override {
        size_t due = 0;
        while (due < count && due_[position_ + due] <= ticks)
            ++due;
        return due;
    }
    uint64_t NextDue() override {
        return position_ < packets_ ? due_[position_] : static_cast<uint64_t>(clock_);
    }
    bool Ended() const override { return ended_ && position_ == packets_; }

  private:
    static constexpr size_t kChunkPackets = 2048;
    static constexpr size_t kAcquirePackets = 5;
    static constexpr size_t kMaxPitch = 204;
    static constexpr size_t kLookahead = kAcquirePackets * kMaxPitch;
    static constexpr size_t kWindow = kChunkPackets * kMaxPitch + kLookahead;
    static constexpr size_t kMaxSearch = 1024 * 1024;
    static constexpr int kMaxNotes = 8;

    enum Step { kPacket, kSkipped, kNeedData, kEndOfData };

    void End(const std::string& reason) {
        if (!ended_)
            oldm::TraceNote("transport stream file %s: %s; the stream ends", path_.c_str(),
                            reason.c_str());
        ended_ = true;
        file_.Close();
    }

    // The pitch at which sync bytes stand from offset `at`, or 0.
    size_t Acquire(size_t at) const {
        static const size_t kPitches[] = {188, 192, 204};
        for (size_t pitch : kPitches) {
            size_t inSync = 0;
            while (inSync < kAcquirePackets && at + inSync * pitch + kPacketSize <= have_ &&
                   raw_[at + inSync * pitch] == kSyncByte)
                ++inSync;
            if (inSync == kAcquirePackets) return pitch;
            // At the end of the data: every whole packet left is in sync.
            bool allLeft = eof_ && at + inSync * pitch + kPacketSize > have_;
            bool wholeFile = fileOffset_ + at == 0 && have_ == kPacketSize;
            if (allLeft && (inSync >= 2 || (inSync == 1 && wholeFile))) return pitch;
        }
        return 0;
    }

    Step TakeOne() {
        if (!synced_) {
            size_t at = at_;
            for (;; ++at) {
                if (searched_ + (at - at_) > kMaxSearch) {
                    End("no transport-stream packet in " + std::to_string(kMaxSearch) +
                        " bytes from offset " + std::to_string(fileOffset_ + at_ - searched_) +
                        " (not a transport stream)");
                    return kEndOfData;
                }
                if (at + kPacketSize > have_ || (!eof_ && have_ - at < kLookahead)) {
                    searched_ += at - at_;
                    at_ = at;
                    return eof_ && at + kPacketSize > have_ ? kEndOfData : kNeedData;
                }
                if (raw_[at] != kSyncByte) continue;
                pitch_ = Acquire(at);
                if (pitch_ != 0) break;
            }
            size_t skipped = searched_ + (at - at_);
            if (skipped != 0 && notes_ < kMaxNotes) {
                ++notes_;
                oldm::TraceNote("transport stream file %s: %zu bytes out of sync before offset "
                                "%llu",
                                path_.c_str(), skipped,
                                static_cast<unsigned long long>(fileOffset_ + at));
            }
            if (pitch_ != kPacketSize && pitch_ != reported_) {
                reported_ = pitch_;
                oldm::TraceNote("transport stream file %s: %zu-byte packets", path_.c_str(),
                                pitch_);
            }
            searched_ = 0;
            at_ = at;
            synced_ = true;
        }
        if (at_ + kPacketSize > have_) return eof_ ? kEndOfData : kNeedData;
        if (raw_[at_] != kSyncByte) {
            synced_ = false;
            return kSkipped;
        }
        Emit(&raw_[at_]);
        at_ = at_ + pitch_ <= have_ ? at_ + pitch_ : have_;
        return kPacket;
    }

    // The packet as handed out, with its time.
    void Emit(const unsigned char* packet) {
        unsigned char* p = &out_[packets_ * kPacketSize];
        std::memcpy(p, packet, kPacketSize);
        uint16_t pid = PacketPid(p);
        bool payload = (p[3] & 0x10) != 0;
        bool adaptation = (p[3] & 0x20) != 0 && p[4] != 0;
        if (pid != kNullPid) {
            int counter = static_cast<int>(ContinuityCounter(p));
            if (pass_ != 0 && !seen_[pid]) {
                seen_[pid] = true;
                int last = lastCounter_[pid];
                if (last >= 0) offset_[pid] = ((last + (payload ? 1 : 0) - counter) & 0x0F);
            }
            counter = (counter + offset_[pid]) & 0x0F;
            p[3] = static_cast<unsigned char>((p[3] & 0xF0) | counter);
            lastCounter_[pid] = counter;
        }
        if (pass_ != 0 && markPending_ && pid == pcrPid_ && adaptation) {
            p[5] |= 0x80; // discontinuity_indicator
            markPending_ = false;
        }
        due_[packets_] = static_cast<uint64_t>(clock_);
        // The PCR of the first PID that carries one sets the rate from the last interval.
        if (adaptation && p[4] >= 7 && (p[5] & 0x10) != 0 &&
            (pcrPid_ == 0xFFFF || pid == pcrPid_)) {
            pcrPid_ = pid;
            uint64_t base =
                static_cast<uint64_t>(p[6]) << 25 | p[7] << 17 | p[8] << 9 | p[9] << 1 | p[10] >> 7;
            uint64_t pcr = base * 300 + ((p[10] & 0x01) << 8 | p[11]);
            if (havePcr_ && (p[5] & 0x80) == 0 && emitted_ > lastPcrAt_) {
                uint64_t delta = (pcr + (1ull << 33) * 300 - lastPcr_) % ((1ull << 33) * 300);
                if (delta != 0 && delta < 27000000)
                    ticksPerPacket_ = static_cast<double>(delta) / (emitted_ - lastPcrAt_);
            }
            havePcr_ = true;
            lastPcr_ = pcr;
            lastPcrAt_ = emitted_;
        }
        clock_ += ticksPerPacket_;
        ++emitted_;
        ++packets_;
        ++passPackets_;
    }

    // Reads more behind what is left; false when nothing more can come now.
    bool More() {
        // Bytes taken are dropped only when room runs short, so that a file that fits in the
        // window stays in it from its top and is played again from memory.
        if (at_ != 0 && raw_.size() - have_ < kLookahead) {
            std::memmove(raw_.data(), raw_.data() + at_, have_ - at_);
            fileOffset_ += at_;
            have_ -= at_;
            at_ = 0;
        }
        size_t got = 0;
        std::string error;
        if (have_ == raw_.size()) return true;
        switch (file_.ReadSome(raw_.data() + have_, raw_.size() - have_, &got, &error)) {
        case RawFile::kGot:
            have_ += got;
            return true;
        case RawFile::kEnd:
            eof_ = true;
            return true;
        case RawFile::kWouldBlock:
            return false;
        case RawFile::kFailed:
            End("read error at offset " + std::to_string(fileOffset_ + have_) + ": " + error);
            return false;
        }
        return false;
    }

    // At the end of the data: the top again, or the end of the stream.
    bool Wrap() {
        if (passPackets_ == 0) {
            End("holds no transport-stream packet");
            return false;
        }
        if (!loop_) {
            End("end of the file after " + std::to_string(emitted_) + " packets");
            return false;
        }
        bool resident = fileOffset_ == 0 && eof_; // the whole file is in the window
        if (!resident && !file_.Rewind()) {
            End(std::string("cannot start again from the top: ") + std::strerror(errno));
            return false;
        }
        ++pass_;
        passPackets_ = 0;
        at_ = 0;
        searched_ = 0;
        synced_ = false;
        if (!resident) {
            have_ = 0;
            fileOffset_ = 0;
            eof_ = false;
        }
        havePcr_ = false;
        markPending_ = true;
        seen_.assign(seen_.size(), false);
        return true;
    }

    void Fill() {
        packets_ = position_ = 0;
        if (ended_) return;
        while (packets_ < kChunkPackets && !ended_) {
            switch (TakeOne()) {
            case kPacket:
            case kSkipped:
                continue;
            case kNeedData:
                if (!More()) return;
                continue;
            case kEndOfData:
                if (ended_ || !Wrap()) return;
                // A pass that gives nothing while this chunk is empty: the next pass would not.
                continue;
            }
        }
    }

    std::string path_;
    RawFile file_;
    bool loop_ = false;
    bool ended_ = false;
    std::vector<unsigned char> raw_; // file bytes [fileOffset_, fileOffset_ + have_)
    size_t have_ = 0, at_ = 0;
    uint64_t fileOffset_ = 0;
    bool eof_ = false;
    bool synced_ = false;
    size_t pitch_ = kPacketSize, reported_ = kPacketSize;
    size_t searched_ = 0; // bytes out of sync since the last packet, before at_
    int notes_ = 0;
    std::vector<unsigned char> out_; // packets handed out, 188 bytes each
    std::vector<uint64_t> due_;
    size_t packets_ = 0, position_ = 0;
    // Times: the clock at the next packet and its step; the PCR PID's last PCR.
    double clock_ = 0, ticksPerPacket_ = 0;
    uint16_t pcrPid_ = 0xFFFF;
    bool havePcr_ = false;
    uint64_t lastPcr_ = 0, lastPcrAt_ = 0, emitted_ = 0;
    // Passes over the file and the renumbering of continuity counters on later passes.
    uint64_t pass_ = 0, passPackets_ = 0;
    bool markPending_ = false;
    std::vector<int> lastCounter_;
    std::vector<bool> seen_;
    int offset_[0x2000] = {};
};

} // namespace

std::unique_ptr<Source> MakeGeneratorSource(std::shared_ptr<const gen::Mux> mux, uint64_t epoch) {
    return std::make_unique<GeneratorSource>(std::move(mux), epoch);
}

std::unique_ptr<Source> MakeFileSource(const std::string& path, bool loop, uint64_t bitRate) {
    return std::make_unique<FileSource>(path, loop, bitRate);
}

} // namespace transport
} // namespace vcard
