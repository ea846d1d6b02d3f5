// Shared pieces of the filter, pipe, stream, profile-filter and descrambler operations.
#ifndef OLVANTRA_TRANSPORT_INTERNAL_H
#define OLVANTRA_TRANSPORT_INTERNAL_H

#include "device/call.h"

namespace olv {

// The profile block: how an sOL_ProfileFilterParam travels inside an input block.
//   0 code | 1 length L | 2... the L bytes at data
// No record, or a zero length, is the two bytes 0 0 (code included) and nothing is read at data.
class ProfileBlock {
  public:
    explicit ProfileBlock(const sOL_ProfileFilterParam* param)
        : code_(param != nullptr && param->length != 0 ? param->code : 0),
          length_(param != nullptr ? param->length : 0),
          data_(param != nullptr && param->length != 0 ? param->data : nullptr) {}

    // A record that states data bytes but gives no data pointer is refused, never sent.
    bool valid() const { return length_ == 0 || data_ != nullptr; }
    size_t size() const { return 2u + length_; }
    void writeTo(LeWriter& out) const { out.u8(code_).u8(length_).bytes(data_, length_); }

  private:
    unsigned char code_;
    unsigned char length_;
    const unsigned char* data_;
};

// The automatic-descrambling setting as sent: 0 when no record is given.
inline unsigned char AutoDescramblerSetting(const sOL_AutoDescramblerParam* param) {
    return param != nullptr ? param->setting : 0;
}

// Stores a result byte for a caller who asked for it.
inline void StoreIfWanted(unsigned char* destination, unsigned char value) {
    if (destination != nullptr) *destination = value;
}

// Start and stop commands: action 1 names the start code, action 2 the stop code; any other
// action names no command (0).
inline OL_ULONG StartStopCode(unsigned char action, OL_ULONG startCode, OL_ULONG stopCode) {
    return action == 1 ? startCode : action == 2 ? stopCode : 0;
}

// Overwrites a block that held a secret, in a way the compiler keeps.
inline void Wipe(void* block, size_t length) {
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(block);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = 0;
}

} // namespace olv

#endif
