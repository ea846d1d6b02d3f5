// Interpretation of the answer-to-reset (ISO/IEC 7816-3 structure: TS, T0, up to four groups
// of interface characters TAi TBi TCi TDi, K historical characters, TCK) and the card
// properties handed to the application.
#include <cstring>

#include "smartcard/internal.h"

namespace olv {
namespace {

constexpr unsigned char kDirectConvention = 0x3B;
constexpr unsigned char kInverseConvention = 0x3F;
constexpr unsigned char kHasTA = 0x10;
constexpr unsigned char kHasTB = 0x20;
constexpr unsigned char kHasTC = 0x40;
constexpr unsigned char kHasTD = 0x80;
constexpr unsigned char kDefaultT1Ifsc = 32;

// Protocol type T (a TDi's or TA2's low nibble) as the properties code it: `protocol` from TDi,
// `specificProtocol` from TA2. Other types leave the field as it was.
struct ProtocolCode {
    unsigned char type;
    unsigned char protocol;
    unsigned char specificProtocol;
};
constexpr ProtocolCode kProtocolCodes[] = {{0, 1, 1}, {1, 2, 2}, {14, 0x40, 4}, {15, 0x80, 8}};
constexpr unsigned char kT1 = 2; // `protocol` of T=1

const ProtocolCode* FindProtocol(unsigned char type) {
    for (const ProtocolCode& c : kProtocolCodes)
        if (c.type == type) return &c;
    return nullptr;
}

// Steps through the characters of one answer-to-reset, never at or beyond its length.
class Characters {
  public:
    Characters(const unsigned char* bytes, size_t length) : bytes_(bytes), length_(length) {}
    // Moves to the next character; false when it would lie at or beyond the length.
    bool next(unsigned char& character) {
        if (position_ + 1 >= length_) return false;
        character = bytes_[++position_];
        return true;
    }
    // Steps over count characters; false when the last of them would lie beyond the length.
    bool skip(size_t count) {
        if (count >= length_ - position_) return false;
        position_ += count;
        return true;
    }
    // Exclusive-or of T0 through the current character.
    unsigned char checksum() const {
        unsigned char sum = 0;
        for (size_t i = 1; i <= position_; ++i)
            sum ^= bytes_[i];
        return sum;
    }

  private:
    const unsigned char* bytes_;
    size_t length_;
    size_t position_ = 1; // T0, the last character consumed
};

} // namespace

int ParseAnswerToReset(const unsigned char* bytes, OL_ULONG length) {
    sOL_SmartCardProperties& atr = sAtrProperties;
    // Every interpretation starts from the defaults; only `convention` is always given by TS.
    const unsigned char convention = atr.convention;
    atr = sOL_SmartCardProperties{};
    atr.fi = 1;
    atr.di = 1;
    atr.wi = 10;
    atr.cwi = 13;
    atr.bwi = 4;
    atr.convention = convention;

    if (bytes == nullptr || length < 1) return 0;
    if (bytes[0] == kDirectConvention)
        atr.convention = 0;
    else if (bytes[0] == kInverseConvention)
        atr.convention = 1;
    else
        return 0;
    if (length < 2) return 0;

    Characters characters(bytes, length);
    const unsigned char t0 = bytes[1];
    unsigned char y = t0;
    for (int group = 1; group <= 4; ++group) {
        unsigned char c = 0;
        if (y & kHasTA) {
            if (!characters.next(c)) return 0;
            if (group == 1) {
                atr.fi = c >> 4;
                atr.di = c & 0x0F;
            } else if (group == 2) {
                if (const ProtocolCode* code = FindProtocol(c & 0x0F))
                    atr.specificProtocol = code->specificProtocol;
            } else if (group == 3 && atr.protocol == kT1) {
                atr.ifsc = c;
            }
        }
        if (y & kHasTB) {
            if (!characters.next(c)) return 0;
            if (group == 3) {
                atr.cwi = c & 0x0F;
                atr.bwi = c >> 4;
            }
        }
        if (y & kHasTC) {
            if (!characters.next(c)) return 0;
            if (group == 1)
                atr.extraGuardTime = c;
            else if (group == 2)
                atr.wi = c;
            else if (group == 3)
                atr.edc = c & 0x01;
        }
        // After group 4 the interface characters end, whatever TD4 announces.
        if (!(y & kHasTD)) break;
        if (!characters.next(c)) return 0;
        if (const ProtocolCode* code = FindProtocol(c & 0x0F)) atr.protocol = code->protocol;
        y = c;
    }
    if (!characters.skip(t0 & 0x0F)) return 0;

    if (atr.protocol == 0) atr.protocol = 1;
    if (atr.protocol == kT1 && atr.ifsc == 0) atr.ifsc = kDefaultT1Ifsc;

    // TCK follows unless only T=0 is named.
    if (atr.protocol != 1) {
        unsigned char tck = 0;
        if (!characters.next(tck)) return 0;
        if (characters.checksum() != 0) return 0;
    }
    return 1;
}

} // namespace olv

unsigned char OL_VTGetSmartCardProperties(void*, unsigned char,
                                          sOL_SmartCardProperties* properties) {
    if (olv::bCardAbsent == 1) return 2;
    if (olv::bAtrValid == 0) return 0;
    // Nothing to copy into: refused, the state's answers above stand as they are.
    if (!olv::AllPresent(properties)) return 0;
    std::memcpy(properties, &olv::sAtrProperties, sizeof *properties);
    return 1;
}
