// Reader parameters: each exchanged parameter p has a read message (0x80 + p, 0x00, width) and
// a write message (0x90 + p, 0x00, width, value big-endian); both answers arrive in 8 bytes, a
// read answer's value at offset 4. sParameterCache remembers the last value read or accepted,
// and a write sends only what differs from it.
#include <cstring>

#include "smartcard/internal.h"

namespace olv {
namespace {

using Parameters = sOL_SmartCardReaderParameters;

// One exchanged parameter: its number, its width in bytes and where it stands in the record
// (the same place in the caller's record and in the cache).
struct ReaderParameter {
    uint8_t number;
    uint8_t width;
    size_t offset;
};

#define OLV_READER_PARAMETER(number, field)                                                        \
    ReaderParameter {                                                                              \
        number, sizeof(Parameters::field), offsetof(Parameters, field)                             \
    }

constexpr ReaderParameter kParameter9 = OLV_READER_PARAMETER(9, param9);

// In the order they are exchanged. param1 and param6 are not exchanged.
constexpr ReaderParameter kParameters[] = {
    OLV_READER_PARAMETER(0, param0),   OLV_READER_PARAMETER(4, param4),
    OLV_READER_PARAMETER(5, param5),   OLV_READER_PARAMETER(2, param2),
    OLV_READER_PARAMETER(3, param3),   OLV_READER_PARAMETER(7, param7),
    OLV_READER_PARAMETER(8, param8),   kParameter9,
    OLV_READER_PARAMETER(10, param10),
};

#undef OLV_READER_PARAMETER

// The field's bit pattern (signed fields included), widened.
uint32_t FieldOf(const Parameters& record, const ReaderParameter& p) {
    const unsigned char* field = reinterpret_cast<const unsigned char*>(&record) + p.offset;
    switch (p.width) {
    case 1:
        return *field;
    case 2: {
        uint16_t value;
        std::memcpy(&value, field, sizeof value);
        return value;
    }
    default: {
        uint32_t value;
        std::memcpy(&value, field, sizeof value);
        return value;
    }
    }
}

void SetField(Parameters& record, const ReaderParameter& p, uint32_t value) {
    unsigned char* field = reinterpret_cast<unsigned char*>(&record) + p.offset;
    switch (p.width) {
    case 1:
        *field = static_cast<uint8_t>(value);
        break;
    case 2: {
        uint16_t narrow = static_cast<uint16_t>(value);
        std::memcpy(field, &narrow, sizeof narrow);
        break;
    }
    default:
        std::memcpy(field, &value, sizeof value);
        break;
    }
}

// Reads one parameter into the record and the cache. Fails when the exchange fails or the
// answer does not carry the whole value.
bool ReadParameter(void* handle, const ReaderParameter& p, Parameters& record) {
    unsigned char message[kMessageHeader];
    BeWriter(message, sizeof message).u8(reader::kReadParameter + p.number).u16(p.width);
    unsigned char answer[kShortAnswer] = {};
    OL_ULONG count = 0;
    if (ReaderExchange(handle, message, sizeof message, answer, sizeof answer, &count) != 1)
        return false;
    BeReader delivered = DeliveredAnswer(answer, count);
    if (!delivered.has(kAnswerHeader, p.width)) return false;
    uint32_t value = delivered.value(kAnswerHeader, p.width);
    SetField(record, p, value);
    SetField(sParameterCache, p, value);
    return true;
}

// Writes one parameter whose record value differs from the cache. Fails only when the exchange
// fails; a value the reader did not accept is put back to the cached one in the record.
bool WriteParameter(void* handle, const ReaderParameter& p, Parameters& record) {
    uint32_t value = FieldOf(record, p);
    unsigned char message[kMessageHeader + 4];
    BeWriter writer(message, sizeof message);
    writer.u8(reader::kWriteParameter + p.number).u16(p.width);
    if (p.width == 1)
        writer.u8(static_cast<uint8_t>(value));
    else if (p.width == 2)
        writer.u16(static_cast<uint16_t>(value));
    else
        writer.u32(value);
    // Sending parameter 0 makes the reader's parameter 9 unknown: it is written again below.
    if (p.number == 0) SetField(sParameterCache, kParameter9, 0xFFFF);
    unsigned char answer[kShortAnswer] = {};
    OL_ULONG count = 0;
    if (ReaderExchange(handle, message, static_cast<OL_ULONG>(writer.size()), answer, sizeof answer,
                       &count) != 1)
        return false;
    // An answer without a status byte is not taken as acceptance.
    BeReader delivered = DeliveredAnswer(answer, count);
    bool accepted = delivered.has(kAnswerStatus, 1) && delivered.u8(kAnswerStatus) == 0;
    if (accepted)
        SetField(sParameterCache, p, value);
    else
        SetField(record, p, FieldOf(sParameterCache, p));
    return true;
}

} // namespace
} // namespace olv

unsigned char OL_VTGetSmartCardReaderParameters(void* session, unsigned char reader,
                                                sOL_SmartCardReaderParameters* parameters) {
    if (!olv::TakeReader(session, reader)) return 0;
    if (!olv::AllPresent(parameters)) return 0;
    for (const olv::ReaderParameter& p : olv::kParameters)
        if (!olv::ReadParameter(session, p, *parameters)) return 0;
    return 1;
}

unsigned char OL_SetSmartCardReaderParameters(void* session, unsigned char reader,
                                              sOL_SmartCardReaderParameters* parameters) {
    if (!olv::TakeReader(session, reader)) return 0;
    if (!olv::AllPresent(parameters)) return 0;
    for (const olv::ReaderParameter& p : olv::kParameters) {
        if (olv::FieldOf(*parameters, p) == olv::FieldOf(olv::sParameterCache, p)) continue;
        if (!olv::WriteParameter(session, p, *parameters)) return 0;
    }
    return 1;
}
