// Shared pieces of the tuner, LNB and DiSEqC operations.
#ifndef OLVANTRA_TUNER_INTERNAL_H
#define OLVANTRA_TUNER_INTERNAL_H

#include "device/call.h"

namespace olv {

// A per-tuner command whose input block is the tuner number alone, with the driver's answer
// written straight into the caller's record: handle test, record test, send.
template <typename T>
unsigned char QueryTuner(void* session, OL_ULONG controlCode, unsigned char tuner, T* record) {
    if (IsInvalidSession(session) || !AllPresent(record)) return 0;
    LocalBlock<1> in;
    in.put().u8(tuner);
    return Send(session, controlCode, In(in), Out(record));
}

} // namespace olv

#endif
