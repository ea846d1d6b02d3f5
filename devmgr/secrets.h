// Which bytes of a command's input are secret, and the digest that stands for them where they
// may not be shown: the descrambler keyword (8 bytes at offset 2 of the keyword command) and the
// command bytes of a card command (the data of reader message 30, from offset 12 of the
// reader-exchange block).
#ifndef OLVANTRA_DEVMGR_SECRETS_H
#define OLVANTRA_DEVMGR_SECRETS_H

#include <cstddef>
#include <string>

#include "OLDeviceManager.h"

namespace oldm {

struct SecretRange {
    OLDM_ULONG offset;
    OLDM_ULONG length;
    bool keyword; // a descrambler keyword, never shown; else card command bytes
};

// The secret byte ranges of an input block, in order, none empty, all inside the block: at most
// kMostSecretRanges. Returns how many were written to ranges.
constexpr size_t kMostSecretRanges = 2;
size_t SecretRanges(OLDM_ULONG controlCode, const unsigned char* in, OLDM_ULONG inLength,
                    SecretRange ranges[kMostSecretRanges]);

// SHA-256 of the bytes, as 64 lower-case hex digits.
std::string Digest(const unsigned char* bytes, size_t length);

} // namespace oldm

#endif
