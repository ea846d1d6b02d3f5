// Descramblers: count, properties, allocation, freeing and keywords. A keyword lives only in
// the command's input block, which is wiped once the command has been sent.
#include "transport/internal.h"

using namespace olv;

namespace {
constexpr unsigned char kKeywordLength = 8;
}

OLVANTRA_API unsigned char OL_VTGetDescramblerNumber(void* session, unsigned char* count) {
    if (IsInvalidSession(session) || !AllPresent(count)) return 0;
    return Send(session, code::kGetDescramblerNumber, NoBlock(), Out(count));
}

OLVANTRA_API unsigned char OL_VTGetDescramblerProperties(void* session, unsigned char descrambler,
                                                         sOL_DescramblerProperties* properties) {
    if (IsInvalidSession(session) || !AllPresent(properties)) return 0;
    LocalBlock<1> in;
    in.put().u8(descrambler);
    return Send(session, code::kGetDescramblerProperties, In(in), Out(properties));
}

// Allocation block, 6 bytes: 0 allocByte0 | 1 allocByte1 | 2 allocByte2 | 3-4 allocWord |
// 5 the caller's byte behind descrambler. The driver's answer, the number of the allocated
// descrambler, lands in that same byte.
OLVANTRA_API unsigned char OL_VTAllocDescrambler(void* session, unsigned char allocByte0,
                                                 unsigned char allocByte1, unsigned char allocByte2,
                                                 unsigned short allocWord,
                                                 unsigned char* descrambler) {
    if (IsInvalidSession(session) || !AllPresent(descrambler)) return 0;
    LocalBlock<6> in;
    in.put().u8(allocByte0).u8(allocByte1).u8(allocByte2).u16(allocWord).u8(*descrambler);
    return Send(session, code::kAllocDescrambler, In(in), Out(descrambler));
}

OLVANTRA_API unsigned char OL_VTFreeDescrambler(void* session, unsigned char descrambler) {
    if (IsInvalidSession(session)) return 0;
    LocalBlock<1> in;
    in.put().u8(descrambler);
    return Send(session, code::kFreeDescrambler, In(in));
}

// Keyword block, 11 bytes: 0 descrambler | 1 keyword length, 8 | 2-9 the keyword in the
// caller's order | 10 keywordSelector.
OLVANTRA_API unsigned char OL_VTSetDescramblerKeyword(void* session, unsigned char descrambler,
                                                      unsigned char* keyword,
                                                      unsigned char keywordLength,
                                                      unsigned char keywordSelector) {
    if (IsInvalidSession(session) || !AllPresent(keyword)) return 0;
    if (keywordLength != kKeywordLength) return 0;
    LocalBlock<11> in;
    in.put().u8(descrambler).u8(kKeywordLength).bytes(keyword, kKeywordLength).u8(keywordSelector);
    const unsigned char result = Send(session, code::kSetDescramblerKeyword, In(in));
    Wipe(in.data(), in.size());
    return result;
}
