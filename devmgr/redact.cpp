#if defined(_WIN32)
#define _CRT_RAND_S // rand_s
#endif
#include "devmgr/redact.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if !defined(_WIN32)
#include <sys/random.h>
#endif

namespace oldm {
namespace {

constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t Rotate(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

class Sha256State {
  public:
    void Add(const unsigned char* data, size_t length) {
        total_ += length;
        while (length != 0) {
            size_t n = std::min(length, sizeof block_ - used_);
            std::memcpy(block_ + used_, data, n);
            used_ += n;
            data += n;
            length -= n;
            if (used_ == sizeof block_) {
                Compress();
                used_ = 0;
            }
        }
    }
    Digest Finish() {
        uint64_t bits = static_cast<uint64_t>(total_) * 8;
        const unsigned char one = 0x80, zero = 0;
        Add(&one, 1);
        while (used_ != 56)
            Add(&zero, 1);
        unsigned char length[8];
        for (int i = 0; i < 8; ++i)
            length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
        Add(length, 8);
        Digest digest;
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 4; ++j)
                digest[static_cast<size_t>(4 * i + j)] =
                    static_cast<unsigned char>(hash_[i] >> (24 - 8 * j));
        return digest;
    }

  private:
    void Compress() {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = static_cast<uint32_t>(block_[4 * i]) << 24 |
                   static_cast<uint32_t>(block_[4 * i + 1]) << 16 |
                   static_cast<uint32_t>(block_[4 * i + 2]) << 8 | block_[4 * i + 3];
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t v[8];
        std::memcpy(v, hash_, sizeof v);
        for (int i = 0; i < 64; ++i) {
            uint32_t s1 = Rotate(v[4], 6) ^ Rotate(v[4], 11) ^ Rotate(v[4], 25);
            uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
            uint32_t t1 = v[7] + s1 + choice + kRoundConstants[i] + w[i];
            uint32_t s0 = Rotate(v[0], 2) ^ Rotate(v[0], 13) ^ Rotate(v[0], 22);
            uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
            uint32_t t2 = s0 + majority;
            std::memmove(v + 1, v, 7 * sizeof v[0]);
            v[4] += t1;
            v[0] = t1 + t2;
        }
        for (int i = 0; i < 8; ++i)
            hash_[i] += v[i];
    }

    uint32_t hash_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    unsigned char block_[64] = {};
    size_t used_ = 0;
    size_t total_ = 0;
};

// The process's digest key: 32 random bytes, made at first use.
struct ProcessKey {
    unsigned char bytes[32];
    ProcessKey() {
        size_t got = 0;
#if defined(_WIN32)
        for (; got + 4 <= sizeof bytes; got += 4) {
            unsigned int word = 0;
            if (rand_s(&word) != 0) break;
            std::memcpy(bytes + got, &word, 4);
        }
#else
        while (got < sizeof bytes) {
            ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
#endif
        // Without a random source the digests still hide the bytes behind SHA-256, only
        // without the key's protection against trying candidates.
        if (got < sizeof bytes) std::memset(bytes, 0, sizeof bytes);
    }
};

const ProcessKey& Key() {
    static const ProcessKey key;
    return key;
}

// Card commands travel in a reader exchange: the 9-byte exchange header, then the reader
// message (command byte, big-endian data length, data). A card command's first 5 bytes are its
// header (CLA INS P1 P2 P3).
constexpr OLDM_ULONG kKeywordCode = 0x2222D0;
constexpr size_t kKeywordFirst = 2, kKeywordEnd = 10;
constexpr OLDM_ULONG kReaderExchangeCode = 0x222338;
constexpr size_t kMessageAt = 9;
constexpr unsigned char kCardCommand = 0x30;
constexpr size_t kCardDataAt = kMessageAt + 3 + 5;
constexpr size_t kAnswerDataAt = 4;
constexpr size_t kStatusWord = 2;

bool IsCardCommand(OLDM_ULONG controlCode, const unsigned char* in, size_t inLength) {
    return controlCode == kReaderExchangeCode && in != nullptr && inLength > kMessageAt &&
           in[kMessageAt] == kCardCommand;
}

} // namespace

Digest Sha256(const unsigned char* data, size_t length) {
    Sha256State state;
    state.Add(data, length);
    return state.Finish();
}

Digest HmacSha256(const unsigned char* key, size_t keyLength, const unsigned char* data,
                  size_t length) {
    unsigned char block[64] = {};
    if (keyLength > sizeof block) {
        Digest shortened = Sha256(key, keyLength);
        std::memcpy(block, shortened.data(), shortened.size());
    } else if (keyLength != 0) {
        std::memcpy(block, key, keyLength);
    }
    unsigned char pad[64];
    for (size_t i = 0; i < sizeof pad; ++i)
        pad[i] = block[i] ^ 0x36;
    Sha256State inner;
    inner.Add(pad, sizeof pad);
    inner.Add(data, length);
    Digest innerDigest = inner.Finish();
    for (size_t i = 0; i < sizeof pad; ++i)
        pad[i] = block[i] ^ 0x5c;
    Sha256State outer;
    outer.Add(pad, sizeof pad);
    outer.Add(innerDigest.data(), innerDigest.size());
    return outer.Finish();
}

std::vector<SecretSpan> SecretInput(const SecretRule& rule, OLDM_ULONG controlCode,
                                    const unsigned char* in, size_t inLength) {
    std::vector<SecretSpan> spans;
    if (in == nullptr) return spans;
    if (controlCode == kKeywordCode && inLength > kKeywordFirst)
        spans.push_back({kKeywordFirst, std::min(inLength, kKeywordEnd)});
    // Whatever the message's own length says: every byte past the card command's header.
    if (!rule.cardDataInFull && IsCardCommand(controlCode, in, inLength) && inLength > kCardDataAt)
        spans.push_back({kCardDataAt, inLength});
    return spans;
}

std::vector<SecretSpan> SecretOutput(const SecretRule& rule, OLDM_ULONG controlCode,
                                     const unsigned char* in, size_t inLength,
                                     const unsigned char* out, size_t count) {
    std::vector<SecretSpan> spans;
    if (rule.cardDataInFull || out == nullptr || !IsCardCommand(controlCode, in, inLength) ||
        count <= kAnswerDataAt)
        return spans;
    // The status word stays in clear; an answer too short to hold one is secret whole.
    size_t end = count - kAnswerDataAt >= kStatusWord ? count - kStatusWord : count;
    if (end > kAnswerDataAt) spans.push_back({kAnswerDataAt, end});
    return spans;
}

Digest ProcessDigest(const unsigned char* data, size_t length) {
    const ProcessKey& key = Key();
    return HmacSha256(key.bytes, sizeof key.bytes, data, length);
}

std::string SecretText(const unsigned char* data, size_t length) {
    Digest digest = ProcessDigest(data, length);
    char text[48];
    int at = std::snprintf(text, sizeof text, "<%zu bytes #", length);
    for (size_t i = 0; i < 8 && at > 0 && static_cast<size_t>(at) + 3 < sizeof text; ++i)
        at += std::snprintf(text + at, sizeof text - static_cast<size_t>(at), "%02X", digest[i]);
    return std::string(text) + ">";
}

std::string RedactedHex(const unsigned char* bytes, size_t length,
                        const std::vector<SecretSpan>& secrets, size_t shown) {
    std::string text;
    size_t items = 0, i = 0, next = 0;
    while (i < length && items < shown) {
        if (!text.empty()) text += ' ';
        while (next < secrets.size() && secrets[next].end <= i)
            ++next;
        if (next < secrets.size() && secrets[next].first <= i) {
            size_t end = std::min(secrets[next].end, length);
            text += SecretText(bytes + i, end - i);
            i = end;
        } else {
            char cell[4];
            std::snprintf(cell, sizeof cell, "%02X", bytes[i]);
            text += cell;
            ++i;
        }
        ++items;
    }
    if (i < length) text += " ...";
    return text;
}

} // namespace oldm
