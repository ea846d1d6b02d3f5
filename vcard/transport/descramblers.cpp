// Descramblers: DVB-CSA (libdvbcsa), each bound to one PID, with an even and an odd keyword.
// Keywords never reach the trace. A build without libdvbcsa keeps the keywords' flags and
// passes scrambled packets unchanged (csa.h).
#include <cstring>

#include "device/bytes.h"
#include "vcard/transport/transport_internal.h"

namespace vcard {
namespace transport {
namespace {

constexpr uint8_t kAlgorithmCsa = 1;
constexpr uint8_t kEvenKey = 0x01, kOddKey = 0x02;

// The descrambler number, allocated by the command's session, or null (with the reason).
Descrambler* Allocated(State& s, const Command& c, uint8_t number, const char* what) {
    if (number >= kDescramblerCount || !s.descramblers[number].used) {
        Refuse("%s: descrambler %u is not allocated", what, number);
        return nullptr;
    }
    if (s.descramblers[number].owner != c.session) {
        Refuse("%s: descrambler %u belongs to another session", what, number);
        return nullptr;
    }
    return &s.descramblers[number];
}

} // namespace

bool GetDescramblerNumber(State&, const Command& c) {
    if (!OutputHolds(c, 1, "descrambler count")) return false;
    c.out[0] = kDescramblerCount;
    *c.bytesReturned = 1;
    return true;
}

// sOL_DescramblerProperties: algorithm (1 DVB-CSA), state (0 free, 1 allocated), keyFlags.
bool GetDescramblerProperties(State& s, const Command& c) {
    const char* what = "descrambler properties";
    if (!InputIs(c, 1, what) || !OutputHolds(c, 3, what)) return false;
    uint8_t number = c.in[0];
    if (number >= kDescramblerCount)
        return Refuse("%s: descrambler %u, the card has %zu", what, number, kDescramblerCount);
    const Descrambler& d = s.descramblers[number];
    c.out[0] = kAlgorithmCsa;
    c.out[1] = d.used ? 1 : 0;
    c.out[2] = d.keyFlags;
    *c.bytesReturned = 3;
    return true;
}

// Input block (6 bytes): algorithm (0 or 1: DVB-CSA), reserved (2), PID (2), the number wanted
// (taken when it is free; otherwise the lowest free one). Output: the number (1 byte).
bool AllocDescrambler(State& s, const Command& c) {
    const char* what = "descrambler allocation";
    if (!InputIs(c, 6, what)) return false;
    olv::LeReader in(c.in, c.inLength);
    uint8_t algorithm = in.u8(0), wanted = in.u8(5);
    uint16_t pid = in.u16(3);
    if (algorithm > kAlgorithmCsa)
        return Refuse("%s: algorithm %u, the card has DVB-CSA (0 or 1) only", what, algorithm);
    if (pid > kMaxPid) return Refuse("%s: PID 0x%04X out of range", what, pid);
    if (s.descramblerOfPid[pid] != kNoDescrambler)
        return Refuse("%s: PID 0x%04X has descrambler %u already", what, pid,
                      s.descramblerOfPid[pid]);
    if (!OutputHolds(c, 1, what)) return false;
    uint8_t number = wanted;
    if (number >= kDescramblerCount || s.descramblers[number].used) {
        number = 0;
        while (number < kDescramblerCount && s.descramblers[number].used)
            ++number;
        if (number == kDescramblerCount)
            return Refuse("%s: all %zu descramblers are in use", what, kDescramblerCount);
    }
    Descrambler& d = s.descramblers[number];
    d.used = true;
    d.owner = c.session;
    d.pid = pid;
    d.keyFlags = 0;
    s.descramblerOfPid[pid] = number;
    c.out[0] = number;
    *c.bytesReturned = 1;
    return true;
}

bool FreeDescrambler(State& s, const Command& c) {
    if (!InputIs(c, 1, "descrambler free")) return false;
    Descrambler* d = Allocated(s, c, c.in[0], "descrambler free");
    if (d == nullptr) return false;
    ReleaseDescrambler(s, *d);
    return true;
}

void ReleaseDescrambler(State& s, Descrambler& d) {
    s.descramblerOfPid[d.pid] = kNoDescrambler;
    const unsigned char blank[8] = {};
    CsaKeySet(blank, d.even);
    CsaKeySet(blank, d.odd);
    d.used = false;
    d.owner = nullptr;
    d.pid = 0;
    d.keyFlags = 0;
}

// Input block (11 bytes): number, length (8), the 8 keyword bytes, selector (0 even, 1 odd).
bool SetDescramblerKeyword(State& s, const Command& c) {
    const char* what = "descrambler keyword";
    if (!InputIs(c, 11, what)) return false;
    if (c.in[1] != 8) return Refuse("%s: keyword length %u, 8 expected", what, c.in[1]);
    uint8_t selector = c.in[10];
    if (selector > 1) return Refuse("%s: selector %u is not 0 (even) or 1 (odd)", what, selector);
    Descrambler* d = Allocated(s, c, c.in[0], what);
    if (d == nullptr) return false;
    CsaKeySet(c.in + 2, selector == 0 ? d->even : d->odd);
    d->keyFlags |= selector == 0 ? kEvenKey : kOddKey;
    return true;
}

const unsigned char* Descramble(State& s, const unsigned char* packet) {
    unsigned parity = ScramblingControl(packet);
    if (parity < 2 || !kHaveCsa) return packet; // clear (00), reserved (01), or no DVB-CSA
    Descrambler& d = s.descramblers[s.descramblerOfPid[PacketPid(packet)]];
    if ((d.keyFlags & (parity == 2 ? kEvenKey : kOddKey)) == 0) return packet;
    std::memcpy(s.scratch, packet, kPacketSize);
    size_t payload = PayloadOffset(s.scratch);
    if (payload < kPacketSize)
        CsaDecrypt(parity == 2 ? d.even : d.odd, s.scratch + payload,
                   static_cast<unsigned>(kPacketSize - payload));
    s.scratch[3] &= 0x3F;
    return s.scratch;
}

} // namespace transport
} // namespace vcard
