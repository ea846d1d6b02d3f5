// LNB control: the 22 kHz tone, the LNB frequency values and the DiSEqC type of a tuner.
#include "tuner/internal.h"

using namespace olv;

// Tone block, 5 bytes: 0 tuner; 1-4 tone.
OLVANTRA_API unsigned char OL_VTSetLnb22Khz(void* session, unsigned char tuner, int tone) {
    if (IsInvalidSession(session)) return 0;
    LocalBlock<5> in;
    in.put().u8(tuner).u32(static_cast<uint32_t>(tone));
    return Send(session, code::kSetLnb22Khz, In(in));
}

// Frequency block, 13 bytes: 0 tuner; 1-4 frequency1; 5-8 frequency2; 9-12 frequency3.
OLVANTRA_API unsigned char OL_VTSetLnbFrequency(void* session, unsigned char tuner,
                                                OL_ULONG frequency1, OL_ULONG frequency2,
                                                OL_ULONG frequency3) {
    if (IsInvalidSession(session)) return 0;
    LocalBlock<13> in;
    in.put().u8(tuner).u32(frequency1).u32(frequency2).u32(frequency3);
    return Send(session, code::kSetLnbFrequency, In(in));
}

OLVANTRA_API unsigned char OL_VTGetDiseqcType(void* session, unsigned char tuner,
                                              unsigned char* type) {
    return QueryTuner(session, code::kGetDiseqcType, tuner, type);
}
