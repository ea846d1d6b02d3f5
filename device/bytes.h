// Byte writers and readers for command blocks (little-endian) and reader messages (big-endian).
// A writer never moves past the end of its buffer: an overlong write is dropped and marks the
// writer as overflowed, which a block's owner can check.
#ifndef OLVANTRA_DEVICE_BYTES_H
#define OLVANTRA_DEVICE_BYTES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace olv {

enum class Endian { kLittle, kBig };

template <Endian E> class ByteWriter {
  public:
    ByteWriter(void* buffer, size_t capacity)
        : begin_(static_cast<unsigned char*>(buffer)), capacity_(capacity) {}

    ByteWriter& u8(uint8_t value) { return put(value, 1); }
    ByteWriter& u16(uint16_t value) { return put(value, 2); }
    ByteWriter& u32(uint32_t value) { return put(value, 4); }
    // Copies count bytes from data; a null data writes count zero bytes.
    ByteWriter& bytes(const void* data, size_t count) {
        if (!reserve(count)) return *this;
        if (data != nullptr && count != 0)
            std::memcpy(begin_ + used_, data, count);
        else if (count != 0)
            std::memset(begin_ + used_, 0, count);
        used_ += count;
        return *this;
    }
    ByteWriter& zeros(size_t count) { return bytes(nullptr, count); }

    size_t size() const { return used_; }
    bool overflowed() const { return overflowed_; }

  private:
    bool reserve(size_t count) {
        if (count > capacity_ - used_) {
            overflowed_ = true;
            return false;
        }
        return true;
    }
    ByteWriter& put(uint32_t value, size_t width) {
        if (!reserve(width)) return *this;
        for (size_t i = 0; i < width; ++i) {
            size_t shift = E == Endian::kLittle ? i : width - 1 - i;
            begin_[used_ + i] = static_cast<unsigned char>(value >> (8 * shift));
        }
        used_ += width;
        return *this;
    }

    unsigned char* begin_;
    size_t capacity_;
    size_t used_ = 0;
    bool overflowed_ = false;
};

// Reads fixed-width values at given offsets of a buffer of known length; a value that would
// lie beyond the length reads as 0 and marks the reader as short.
template <Endian E> class ByteReader {
  public:
    ByteReader(const void* buffer, size_t length)
        : begin_(static_cast<const unsigned char*>(buffer)), length_(length) {}

    uint8_t u8(size_t offset) const { return static_cast<uint8_t>(get(offset, 1)); }
    uint16_t u16(size_t offset) const { return static_cast<uint16_t>(get(offset, 2)); }
    uint32_t u32(size_t offset) const { return get(offset, 4); }
    // Value of width 1, 2 or 4 bytes.
    uint32_t value(size_t offset, size_t width) const { return get(offset, width); }
    bool has(size_t offset, size_t count) const {
        return offset <= length_ && count <= length_ - offset;
    }
    bool tooShort() const { return short_; }

  private:
    uint32_t get(size_t offset, size_t width) const {
        if (!has(offset, width)) {
            short_ = true;
            return 0;
        }
        uint32_t value = 0;
        for (size_t i = 0; i < width; ++i) {
            size_t shift = E == Endian::kLittle ? i : width - 1 - i;
            value |= static_cast<uint32_t>(begin_[offset + i]) << (8 * shift);
        }
        return value;
    }

    const unsigned char* begin_;
    size_t length_;
    mutable bool short_ = false;
};

using LeWriter = ByteWriter<Endian::kLittle>;
using BeWriter = ByteWriter<Endian::kBig>;
using LeReader = ByteReader<Endian::kLittle>;
using BeReader = ByteReader<Endian::kBig>;

} // namespace olv

#endif
