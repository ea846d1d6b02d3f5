// Profile filters and automatic descrambling, set as commands of their own.
#include "transport/internal.h"

using namespace olv;

// Profile-filter block, 4 + 2 + L bytes:
//   0 profileByteA | 1-2 profileWord | 3 profileByteB | 4 the profile block, 2 + L
OLVANTRA_API unsigned char OL_VTSetProfileFilter(void* session, unsigned char profileByteA,
                                                 unsigned short profileWord,
                                                 unsigned char profileByteB,
                                                 sOL_ProfileFilterParam profileParam) {
    // The record arrives by value, so only its data pointer can be null. A null pointer is refused
    // here even when length is 0.
    if (IsInvalidSession(session) || !AllPresent(profileParam.data)) return 0;
    // ProfileBlock would turn a zero length into the bytes 0 0, dropping the code, so an empty
    // profile is refused before it is built. With both tests passed, valid() could only be true
    // and isn't called.
    if (profileParam.length == 0) return 0;
    const ProfileBlock profile(&profileParam);

    // The size follows the one-byte length: L = 3 gives 4 + 2 + 3 = 9 bytes, and L = 255 gives
    // 261.
    HeapBlock in(4u + profile.size());
    if (!in.ok()) return 0;
    LeWriter put(in.data(), in.size());
    put.u8(profileByteA).u16(profileWord).u8(profileByteB);
    profile.writeTo(put);
    return Send(session, code::kSetProfileFilter, In(in));
}

// Start/stop block, 4 bytes: 0 profileFilter | 1-3 zero.
OLVANTRA_API unsigned char OL_VTStartStopProfileFilter(void* session, unsigned char profileFilter,
                                                       unsigned char action) {
    if (IsInvalidSession(session)) return 0;
    const OL_ULONG controlCode =
        StartStopCode(action, code::kStartProfileFilter, code::kStopProfileFilter);
    // An action other than 1 or 2 ends here, before anything is sent. profileFilter itself isn't
    // tested, so 0 goes to the driver like other values.
    if (controlCode == 0) return 0;
    LocalBlock<4> in;
    in.put().u8(profileFilter).zeros(3);
    return Send(session, controlCode, In(in));
}

// Automatic-descrambling block, 4 bytes: 0 autoByte | 1-2 autoWord | 3 setting.
OLVANTRA_API unsigned char OL_VTSetAutoDescrambler(void* session, unsigned char autoByte,
                                                   unsigned short autoWord,
                                                   sOL_AutoDescramblerParam autoDescramblerParam) {
    if (IsInvalidSession(session)) return 0;
    LocalBlock<4> in;
    // The setting is sent as given, 0 included.
    in.put().u8(autoByte).u16(autoWord).u8(autoDescramblerParam.setting);
    return Send(session, code::kSetAutoDescrambler, In(in));
}
