// Tuner control: count, power, initialisation, tuning, properties, status and signal. The tuner
// records are the driver's; their bytes are moved, never interpreted.
#include "tuner/internal.h"

using namespace olv;

namespace {

// Tuning block, 17 bytes: 0 tuner; 1-16 the record's bytes in memory order.
unsigned char SendTuning(void* session, OL_ULONG controlCode, unsigned char tuner,
                         const sOL_TunerParam& param) {
    if (IsInvalidSession(session)) return 0;
    LocalBlock<1 + sizeof(sOL_TunerParam)> in;
    in.put().u8(tuner).bytes(&param, sizeof param);
    return Send(session, controlCode, In(in));
}

} // namespace

OLVANTRA_API unsigned char OL_VTGetTunerNumber(void* session, unsigned char* count) {
    if (IsInvalidSession(session) || !AllPresent(count)) return 0;
    return Send(session, code::kGetTunerNumber, NoBlock(), Out(count));
}

// Power block, 2 bytes: 0 tuner; 1 the low 8 bits of power.
OLVANTRA_API unsigned char OL_VTTunerSetPower(void* session, unsigned char tuner, int power) {
    if (IsInvalidSession(session)) return 0;
    LocalBlock<2> in;
    in.put().u8(tuner).u8(static_cast<uint8_t>(power & 0xFF));
    return Send(session, code::kTunerSetPower, In(in));
}

// Power query block, 5 bytes: 0 tuner; 1-4 selector. The driver's 4 bytes land in *power.
OLVANTRA_API unsigned char OL_VTTunerGetPower(void* session, unsigned char tuner, int selector,
                                              int* power) {
    if (IsInvalidSession(session) || !AllPresent(power)) return 0;
    LocalBlock<5> in;
    in.put().u8(tuner).u32(static_cast<uint32_t>(selector));
    return Send(session, code::kTunerGetPower, In(in), Out(power));
}

OLVANTRA_API unsigned char OL_VTGetTunerAndLnbProperties(void* session, unsigned char tuner,
                                                         sOL_TunerProperties* properties) {
    return QueryTuner(session, code::kGetTunerAndLnbProperties, tuner, properties);
}

OLVANTRA_API unsigned char OL_VTTunerInit(void* session, unsigned char tuner) {
    if (IsInvalidSession(session)) return 0;
    LocalBlock<1> in;
    in.put().u8(tuner);
    return Send(session, code::kTunerInit, In(in));
}

OLVANTRA_API unsigned char OL_VTSetTuner(void* session, unsigned char tuner, sOL_TunerParam param) {
    return SendTuning(session, code::kSetTuner, tuner, param);
}

OLVANTRA_API unsigned char OL_VTSetTunerFi(void* session, unsigned char tuner,
                                           sOL_TunerParam param) {
    return SendTuning(session, code::kSetTunerFi, tuner, param);
}

OLVANTRA_API unsigned char OL_VTGetTunerStatus(void* session, unsigned char tuner,
                                               sOL_TunerStatus* status) {
    return QueryTuner(session, code::kGetTunerStatus, tuner, status);
}

// Answer, 5 bytes: 0-3 level (signed 32-bit); 4 quality. Stored only when the command succeeded.
OLVANTRA_API unsigned char OL_VTGetSignalLevelAndQuality(void* session, unsigned char tuner,
                                                         int* level, unsigned char* quality) {
    if (IsInvalidSession(session) || !AllPresent(level, quality)) return 0;
    LocalBlock<1> in;
    in.put().u8(tuner);
    unsigned char answer[5] = {};
    if (Send(session, code::kGetSignalLevelAndQuality, In(in), Out(&answer)) != 1) return 0;
    LeReader read(answer, sizeof answer);
    *level = static_cast<int32_t>(read.u32(0));
    *quality = read.u8(4);
    return 1;
}

// Tuner error counters are not supported: both operations return 0 and touch nothing.
OLVANTRA_API unsigned char OL_VTGetTunerErrors(void*, unsigned char, sOL_VTTunerErrors*) {
    return 0;
}

OLVANTRA_API unsigned char OL_VTResetTunerErrors(void*, unsigned char) {
    return 0;
}
