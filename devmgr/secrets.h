// The secret bytes of a command's input, and digests, for recordings. The same names and shapes
// as the trace's redaction rule (devmgr/redact.h), for which this stands until both are built
// together; then this header includes that one and secrets.cpp goes.
//
//   SetDescramblerKeyword (0x2222D0)  input bytes 2 to 9, the keyword
//   reader exchange (0x222338) whose reader message is a card command (command byte 0x30):
//     input   the card command's bytes after its 5-byte header (CLA INS P1 P2 P3): offset 17 on
#ifndef OLVANTRA_DEVMGR_SECRETS_H
#define OLVANTRA_DEVMGR_SECRETS_H

#include <array>
#include <cstddef>
#include <vector>

#include "OLDeviceManager.h"

namespace oldm {

using Digest = std::array<unsigned char, 32>;

// FIPS 180-4 SHA-256 and RFC 2104 HMAC-SHA-256.
Digest Sha256(const unsigned char* data, size_t length);
Digest HmacSha256(const unsigned char* key, size_t keyLength, const unsigned char* data,
                  size_t length);

// A run of secret bytes of a block: [first, end).
struct SecretSpan {
    size_t first;
    size_t end;
};

// What counts as secret: keywords always; card data unless cardDataInFull.
struct SecretRule {
    bool cardDataInFull = false;
};

// The secret runs of a command's input block, in order, within [0, inLength).
std::vector<SecretSpan> SecretInput(const SecretRule& rule, OLDM_ULONG controlCode,
                                    const unsigned char* in, size_t inLength);

} // namespace oldm

#endif
