// Hardware filters and transport pipes: count, properties, allocation, pattern changes, start and
// stop, freeing, and the extension of a filter's transport pipe. The driver owns every filter;
// the filter handle is its value, and 0 never names a filter.
#include "transport/internal.h"

using namespace olv;

OLVANTRA_API unsigned char OL_VTGetFilterNumber(void* session, unsigned char* count) {
    if (IsInvalidSession(session) || !AllPresent(count)) return 0;
    return Send(session, code::kGetFilterNumber, NoBlock(), Out(count));
}

OLVANTRA_API unsigned char
OL_VTGetOrlemIntelligentProperties(void* session, sOL_IntelligentProperties* properties) {
    if (IsInvalidSession(session) || !AllPresent(properties)) return 0;
    return Send(session, code::kGetIntelligentProperties, NoBlock(), Out(properties));
}

OLVANTRA_API unsigned char OL_VTGetFilterProperties(void* session, unsigned char filterIndex,
                                                    sOL_FilterProperties* properties) {
    if (IsInvalidSession(session) || !AllPresent(properties)) return 0;
    LocalBlock<1> in;
    in.put().u8(filterIndex);
    return Send(session, code::kGetFilterProperties, In(in), Out(properties));
}

// Allocation block, 10 + 2n + L bytes (n = filterLength):
//   0 filterByte0 | 1 filterByte1 | 2-3 filterWord | 4 filterByte4 | 5 automatic-descrambling
//   setting | 6 n | 7 pattern A, n bytes | 7+n pattern B, n bytes | 7+2n profile block, 2 + L |
//   9+2n+L reserved, 0
// A pattern whose array is not given is sent as n zero bytes.
// Answer, 6 bytes: 0-3 the new filter handle | 4 profile result | 5 descrambling result.
OLVANTRA_API unsigned char OL_VTAllocFilter(
    void* session, OL_ULONG* filterHandle, unsigned char filterByte0, unsigned char filterByte1,
    unsigned short filterWord, unsigned char filterLength, unsigned char* filterBytesA,
    unsigned char* filterBytesB, OL_FilterCallback, void*, OL_ULONG, OL_ULONG,
    unsigned char filterByte4, sOL_ProfileFilterParam* profileParam, unsigned char* profileResult,
    sOL_AutoDescramblerParam* autoDescramblerParam, unsigned char* autoDescramblerResult) {
    if (IsInvalidSession(session) || !AllPresent(filterHandle)) return 0;
    const ProfileBlock profile(profileParam);
    if (!profile.valid()) return 0;

    const size_t n = filterLength;
    HeapBlock in(7u + 2u * n + profile.size() + 1u);
    if (!in.ok()) return 0;
    LeWriter put(in.data(), in.size());
    put.u8(filterByte0).u8(filterByte1).u16(filterWord).u8(filterByte4);
    put.u8(AutoDescramblerSetting(autoDescramblerParam)).u8(filterLength);
    put.bytes(filterBytesA, n).bytes(filterBytesB, n);
    profile.writeTo(put);
    put.zeros(1);

    unsigned char answer[6] = {};
    if (Send(session, code::kAllocFilter, In(in), Out(&answer)) != 1) return 0;
    LeReader read(answer, sizeof answer);
    *filterHandle = read.u32(0);
    StoreIfWanted(profileResult, read.u8(4));
    StoreIfWanted(autoDescramblerResult, read.u8(5));
    return 1;
}

OLVANTRA_API unsigned char OL_VTFreeFilter(void* session, OL_ULONG filterHandle) {
    if (IsInvalidSession(session) || filterHandle == 0) return 0;
    LocalBlock<4> in;
    in.put().u32(filterHandle);
    return Send(session, code::kFreeFilter, In(in));
}

// Pattern block, 5 + 2n bytes: 0-3 filterHandle | 4 n | 5 pattern A, n bytes | 5+n pattern B.
// Without both patterns there is nothing to change: the call succeeds and sends nothing.
OLVANTRA_API unsigned char OL_VTModifyFilterParam(void* session, OL_ULONG filterHandle,
                                                  unsigned char filterLength,
                                                  unsigned char* filterBytesA,
                                                  unsigned char* filterBytesB, OL_FilterCallback,
                                                  void*) {
    if (IsInvalidSession(session) || filterHandle == 0) return 0;
    if (!AllPresent(filterBytesA, filterBytesB)) return 1;
    if (filterLength == 0) return 0;

    const size_t n = filterLength;
    HeapBlock in(5u + 2u * n);
    if (!in.ok()) return 0;
    LeWriter(in.data(), in.size())
        .u32(filterHandle)
        .u8(filterLength)
        .bytes(filterBytesA, n)
        .bytes(filterBytesB, n);
    return Send(session, code::kModifyFilterParam, In(in));
}

OLVANTRA_API unsigned char OL_VTStartStopFilter(void* session, OL_ULONG filterHandle,
                                                unsigned char action) {
    if (IsInvalidSession(session) || filterHandle == 0) return 0;
    const OL_ULONG controlCode = StartStopCode(action, code::kStartFilter, code::kStopFilter);
    if (controlCode == 0) return 0;
    LocalBlock<4> in;
    in.put().u32(filterHandle);
    return Send(session, controlCode, In(in));
}

// Pipe block, 13 + L bytes:
//   0-3 filterHandle | 4 pipeByteA | 5-6 pipeWord | 7 pipeByteB | 8 automatic-descrambling
//   setting | 9 profile block, 2 + L | 11+L reserved, 2 zero bytes
// Answer, 2 bytes: 0 profile result | 1 descrambling result.
OLVANTRA_API unsigned char OL_VTExtendTransportPipe(
    void* session, OL_ULONG filterHandle, unsigned short pipeWord, unsigned char pipeByteA,
    unsigned char pipeByteB, sOL_ProfileFilterParam* profileParam, unsigned char* profileResult,
    sOL_AutoDescramblerParam* autoDescramblerParam, unsigned char* autoDescramblerResult) {
    if (IsInvalidSession(session) || filterHandle == 0) return 0;
    const ProfileBlock profile(profileParam);
    if (!profile.valid()) return 0;

    HeapBlock in(9u + profile.size() + 2u);
    if (!in.ok()) return 0;
    LeWriter put(in.data(), in.size());
    put.u32(filterHandle).u8(pipeByteA).u16(pipeWord).u8(pipeByteB);
    put.u8(AutoDescramblerSetting(autoDescramblerParam));
    profile.writeTo(put);
    put.zeros(2);

    unsigned char answer[2] = {};
    if (Send(session, code::kExtendTransportPipe, In(in), Out(&answer)) != 1) return 0;
    StoreIfWanted(profileResult, answer[0]);
    StoreIfWanted(autoDescramblerResult, answer[1]);
    return 1;
}
