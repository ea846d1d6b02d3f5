// The two stream sources.
//
// File: read in chunks of kChunkPackets packets. A packet starts at a sync byte 0x47; bytes
// before the next sync byte are skipped, and a partial packet at the end of the file is dropped.
// At the end the file starts again from the top; a file that fits in one chunk is read once and
// then repeated from memory.
#include "vcard/transport/source.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "devmgr/backend.h"
#include "vcard/transport/generator.h"
#include "vcard/transport/psi.h"

namespace vcard {
namespace transport {
namespace {

class GeneratorSource : public Source {
  public:
    const unsigned char* Peek(size_t* count) override {
        *count = gen::kCyclePackets - position_;
        return gen::Cycle() + position_ * kPacketSize;
    }
    void Advance(size_t count) override { position_ = (position_ + count) % gen::kCyclePackets; }

  private:
    size_t position_ = 0;
};

class FileSource : public Source {
  public:
    explicit FileSource(const std::string& path) : path_(path) {
        file_ = std::fopen(path.c_str(), "rb");
        if (file_ == nullptr)
            oldm::TraceNote("transport stream file %s: %s; the stream is empty", path.c_str(),
                            std::strerror(errno));
        else
            raw_.resize(kChunkPackets * kPacketSize);
    }
    ~FileSource() override {
        if (file_ != nullptr) std::fclose(file_);
    }

    const unsigned char* Peek(size_t* count) override {
        if (position_ == packets_ && !Refill()) {
            *count = 0;
            return nullptr;
        }
        *count = packets_ - position_;
        return raw_.data() + position_ * kPacketSize;
    }
    void Advance(size_t count) override { position_ += count; }

  private:
    static constexpr size_t kChunkPackets = 2048;

    // Reads on until raw_ holds packets; false when the file holds none.
    bool Refill() {
        if (file_ == nullptr) return false;
        position_ = 0;
        if (resident_) return true;
        int rewinds = 0;
        while (rewinds < 2) {
            bool fromTop = carry_ == 0 && std::ftell(file_) == 0;
            ReadChunk();
            if (std::feof(file_)) {
                std::rewind(file_);
                carry_ = 0; // a partial packet at the end of the file is dropped
                ++rewinds;
                if (fromTop) resident_ = packets_ != 0; // the whole file is in raw_
            }
            if (packets_ != 0) return true;
            if (fromTop && rewinds != 0) break;
        }
        oldm::TraceNote("transport stream file %s holds no packet; the stream is empty",
                        path_.c_str());
        std::fclose(file_);
        file_ = nullptr;
        return false;
    }

    // Reads a chunk behind the bytes carried over from the last one and packs the whole packets
    // found in it at the front of raw_.
    void ReadChunk() {
        std::memcpy(raw_.data(), tail_, carry_);
        size_t have = carry_ + std::fread(raw_.data() + carry_, 1, raw_.size() - carry_, file_);
        size_t read = 0;
        packets_ = 0;
        for (;;) {
            if (read < have && raw_[read] != kSyncByte) {
                const void* next = std::memchr(raw_.data() + read, kSyncByte, have - read);
                read =
                    next == nullptr ? have : static_cast<const unsigned char*>(next) - raw_.data();
            }
            if (have - read < kPacketSize) break;
            if (read != packets_ * kPacketSize)
                std::memmove(raw_.data() + packets_ * kPacketSize, raw_.data() + read, kPacketSize);
            ++packets_;
            read += kPacketSize;
        }
        carry_ = have - read;
        std::memcpy(tail_, raw_.data() + read, carry_);
    }

    std::string path_;
    std::FILE* file_ = nullptr;
    std::vector<unsigned char> raw_;
    unsigned char tail_[kPacketSize] = {}; // a partial packet waiting for its rest
    size_t carry_ = 0;
    size_t packets_ = 0;
    size_t position_ = 0;
    bool resident_ = false;
};

} // namespace

std::unique_ptr<Source> MakeGeneratorSource() {
    return std::make_unique<GeneratorSource>();
}
std::unique_ptr<Source> MakeFileSource(const std::string& path) {
    return std::make_unique<FileSource>(path);
}

} // namespace transport
} // namespace vcard
