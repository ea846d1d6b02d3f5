#include "devmgr/secrets.h"

#include <cstdint>
#include <cstring>

namespace oldm {
namespace {

constexpr OLDM_ULONG kKeywordCode = 0x2222D0;
constexpr size_t kKeywordFirst = 2;
constexpr size_t kKeywordEnd = 10;

// Reader-exchange block: 9-byte header, then the reader message (command byte, 2 length bytes,
// the card command: CLA INS P1 P2 P3, data).
constexpr OLDM_ULONG kReaderExchangeCode = 0x222338;
constexpr size_t kMessageAt = 9;
constexpr unsigned char kCardCommand = 0x30;
constexpr size_t kCardCommandDataAt = kMessageAt + 3 + 5;

// FIPS 180-4 SHA-256.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

uint32_t Rotate(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

void Compress(uint32_t state[8], const unsigned char block[64]) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 |
               uint32_t{block[4 * i + 2]} << 8 | uint32_t{block[4 * i + 3]};
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t v[8];
    for (int i = 0; i < 8; ++i)
        v[i] = state[i];
    for (int i = 0; i < 64; ++i) {
        uint32_t s1 = Rotate(v[4], 6) ^ Rotate(v[4], 11) ^ Rotate(v[4], 25);
        uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
        uint32_t t1 = v[7] + s1 + choice + kRound[i] + w[i];
        uint32_t s0 = Rotate(v[0], 2) ^ Rotate(v[0], 13) ^ Rotate(v[0], 22);
        uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
        for (int j = 7; j > 0; --j)
            v[j] = v[j - 1];
        v[4] += t1;
        v[0] = t1 + s0 + majority;
    }
    for (int i = 0; i < 8; ++i)
        state[i] += v[i];
}

} // namespace

std::vector<SecretSpan> SecretInput(const SecretRule& rule, OLDM_ULONG controlCode,
                                    const unsigned char* in, size_t inLength) {
    std::vector<SecretSpan> spans;
    if (in == nullptr) return spans;
    if (controlCode == kKeywordCode && inLength > kKeywordFirst)
        spans.push_back({kKeywordFirst, inLength < kKeywordEnd ? inLength : kKeywordEnd});
    else if (controlCode == kReaderExchangeCode && !rule.cardDataInFull &&
             inLength > kCardCommandDataAt && in[kMessageAt] == kCardCommand)
        spans.push_back({kCardCommandDataAt, inLength});
    return spans;
}

Digest Sha256(const unsigned char* bytes, size_t length) {
    uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    size_t whole = length - length % 64;
    for (size_t at = 0; at < whole; at += 64)
        Compress(state, bytes + at);
    // The last block or two: the remaining bytes, 80, zeros, the bit length big-endian.
    unsigned char tail[128] = {};
    size_t rest = length - whole;
    for (size_t i = 0; i < rest; ++i)
        tail[i] = bytes[whole + i];
    tail[rest] = 0x80;
    size_t tailLength = rest < 56 ? 64 : 128;
    uint64_t bits = static_cast<uint64_t>(length) * 8;
    for (int i = 0; i < 8; ++i)
        tail[tailLength - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    for (size_t at = 0; at < tailLength; at += 64)
        Compress(state, tail + at);
    Digest digest;
    for (int i = 0; i < 32; ++i)
        digest[i] = static_cast<unsigned char>(state[i / 4] >> (24 - 8 * (i % 4)));
    return digest;
}

Digest HmacSha256(const unsigned char* key, size_t keyLength, const unsigned char* data,
                  size_t length) {
    unsigned char block[64] = {};
    if (keyLength > sizeof block) {
        Digest hashed = Sha256(key, keyLength);
        std::memcpy(block, hashed.data(), hashed.size());
    } else if (keyLength != 0) {
        std::memcpy(block, key, keyLength);
    }
    std::vector<unsigned char> inner(64 + length);
    for (int i = 0; i < 64; ++i)
        inner[i] = block[i] ^ 0x36;
    if (length != 0) std::memcpy(inner.data() + 64, data, length);
    Digest innerDigest = Sha256(inner.data(), inner.size());
    unsigned char outer[64 + 32];
    for (int i = 0; i < 64; ++i)
        outer[i] = block[i] ^ 0x5c;
    std::memcpy(outer + 64, innerDigest.data(), innerDigest.size());
    return Sha256(outer, sizeof outer);
}

} // namespace oldm
