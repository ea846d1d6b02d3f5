// The smart-card reader of the virtual card: one slot, the access lock, card position and
// tracking, and the reader's firmware behind the exchange command (power, protocol selection,
// card commands, reader parameters).
#include <algorithm>
#include <cstring>

#include "device/bytes.h"
#include "device/control_codes.h"
#include "vcard/card.h"
#include "vcard/requests.h"

namespace vcard {
namespace {

namespace code = olv::code;

// Reader answer statuses. 1 and 2 are never used: the card-command operation hands the status
// to its caller as its result, where 1 reads as success and 2 as no card.
constexpr uint8_t kOk = 0x00;
constexpr uint8_t kOutOfRange = 0x03;
constexpr uint8_t kUnknownParameter = 0x04;
constexpr uint8_t kWrongWidth = 0x05;
constexpr uint8_t kMalformed = 0x06;
constexpr uint8_t kUnknownCommand = 0x07;
constexpr uint8_t kBadPowerMode = 0x08;
constexpr uint8_t kProtocolRefused = 0x0A;
constexpr uint8_t kNoCard = 0x40;
constexpr uint8_t kCardUnpowered = 0x41;

// Reader parameters: width in bytes, accepted range, value after power-up of the reader.
struct ParameterRule {
    uint8_t width; // 0: no such parameter
    uint32_t min;
    uint32_t max;
    uint32_t initial;
};

constexpr uint32_t kAutomatic = 0xFFFF;

constexpr ParameterRule kParameters[kReaderParameterCount] = {
    {2, 372, 2048, 372},             // 0 F, clock cycles per ETU
    {0, 0, 0, 0},                    // 1 none
    {4, 300, 250000, 9600},          // 2 baud rate, bit/s
    {4, 1000000, 20000000, 3570000}, // 3 card clock, Hz
    {2, 1, 64, 1},                   // 4 D, baud-rate adjustment
    {2, 12, 267, 12},                // 5 character guard time, ETU
    {0, 0, 0, 0},                    // 6 none
    {1, 0, 1, 0},                    // 7 protocol: 0 T=0, 1 T=1
    {1, 1, 3, 1},                    // 8 voltage class: 1 A (5 V), 2 B (3 V), 3 C (1.8 V)
    {2, 1, kAutomatic, kAutomatic},  // 9 work waiting time, ms; FFFF derived from F, D and rate
    {1, 1, 254, 32},                 // 10 IFSD for T=1, bytes
};

// A reader answer: command byte, status, data length (big-endian), data.
Bytes ReaderAnswer(uint8_t command, uint8_t status, const Bytes& data = Bytes()) {
    Bytes answer(4 + data.size());
    olv::BeWriter(answer.data(), answer.size())
        .u8(command)
        .u8(status)
        .u16(static_cast<uint16_t>(data.size()))
        .bytes(data.data(), data.size());
    return answer;
}

uint8_t ReverseBits(uint8_t value) {
    uint8_t reversed = 0;
    for (int bit = 0; bit < 8; ++bit)
        if ((value & (1u << bit)) != 0) reversed = static_cast<uint8_t>(reversed | (0x80u >> bit));
    return reversed;
}

// The answer-to-reset as the reader passes it on: a direct-convention card's (TS 3B) with the
// bit order of every byte reversed, any other card's complemented.
Bytes ReaderFormOfAnswerToReset(const Bytes& atr) {
    Bytes form(atr);
    bool direct = !atr.empty() && atr[0] == 0x3B;
    for (unsigned char& byte : form)
        byte = direct ? ReverseBits(byte) : static_cast<unsigned char>(~byte);
    return form;
}

Bytes PowerOn(Reader& reader, const unsigned char* data, size_t length) {
    if (length != 1) return ReaderAnswer(0x10, kMalformed);
    uint8_t mode = data[0];
    if (mode != 0 && mode != 1 && mode != 7 && mode != 9) return ReaderAnswer(0x10, kBadPowerMode);
    if (!reader.inserted) return ReaderAnswer(0x10, kNoCard);
    reader.powered = true;
    reader.protocol = 0;
    reader.applicationSelected = false;
    return ReaderAnswer(0x10, kOk, ReaderFormOfAnswerToReset(reader.answerToReset));
}

Bytes PowerOff(Reader& reader, size_t length) {
    if (length != 1) return ReaderAnswer(0x40, kMalformed);
    reader.powered = false;
    reader.applicationSelected = false;
    return ReaderAnswer(0x40, kOk);
}

// Data: protocol type, two bytes passed to the card unchanged, 0, the waiting byte.
Bytes ProtocolSelection(Reader& reader, const unsigned char* data, size_t length) {
    if (length != 5 || data[3] != 0) return ReaderAnswer(0x20, kMalformed);
    if (!reader.inserted) return ReaderAnswer(0x20, kNoCard);
    if (!reader.powered) return ReaderAnswer(0x20, kCardUnpowered);
    if (data[0] > 1) return ReaderAnswer(0x20, kProtocolRefused);
    reader.protocol = data[0];
    return ReaderAnswer(0x20, kOk);
}

Bytes CardCommand(Reader& reader, const unsigned char* data, size_t length) {
    if (!reader.inserted) return ReaderAnswer(0x30, kNoCard);
    if (!reader.powered) return ReaderAnswer(0x30, kCardUnpowered);
    return ReaderAnswer(0x30, kOk, AnswerCardCommand(reader, data, length));
}

// The rule of parameter p (0 to 15), or null when there is no such parameter.
const ParameterRule* Parameter(uint8_t p) {
    return p < kReaderParameterCount && kParameters[p].width != 0 ? &kParameters[p] : nullptr;
}

Bytes ReadParameter(const Reader& reader, uint8_t command, uint16_t width, size_t dataLength) {
    uint8_t p = command & 0x0F;
    const ParameterRule* rule = Parameter(p);
    if (rule == nullptr) return ReaderAnswer(command, kUnknownParameter);
    if (width != rule->width || dataLength != 0) return ReaderAnswer(command, kWrongWidth);
    Bytes value(rule->width);
    olv::BeWriter writer(value.data(), value.size());
    uint32_t stored = reader.parameters[p];
    for (int i = rule->width - 1; i >= 0; --i)
        writer.u8(static_cast<uint8_t>(stored >> (8 * i)));
    return ReaderAnswer(command, kOk, value);
}

Bytes WriteParameter(Reader& reader, uint8_t command, const unsigned char* data, size_t length) {
    uint8_t p = command & 0x0F;
    const ParameterRule* rule = Parameter(p);
    if (rule == nullptr) return ReaderAnswer(command, kUnknownParameter);
    if (length != rule->width) return ReaderAnswer(command, kWrongWidth);
    uint32_t value = olv::BeReader(data, length).value(0, length);
    if (value < rule->min || value > rule->max) {
        Note("reader parameter %d: %u is outside %u..%u", p, static_cast<unsigned>(value),
             static_cast<unsigned>(rule->min), static_cast<unsigned>(rule->max));
        return ReaderAnswer(command, kOutOfRange);
    }
    reader.parameters[p] = value;
    return ReaderAnswer(command, kOk);
}

// A reader message: command byte, data length n (big-endian), n data bytes; the parameter
// reads (80+p, p 0 to 15) carry the parameter's width in the length field and no data, the
// parameter writes (90+p) its value.
Bytes ReaderMessage(Reader& reader, const unsigned char* message, size_t length) {
    uint8_t command = message[0];
    uint16_t declared = olv::BeReader(message, length).u16(1);
    const unsigned char* data = message + 3;
    size_t dataLength = length - 3;
    if ((command & 0xF0) == 0x80) return ReadParameter(reader, command, declared, dataLength);
    if (declared != dataLength) return ReaderAnswer(command, kMalformed);
    if ((command & 0xF0) == 0x90) return WriteParameter(reader, command, data, dataLength);
    switch (command) {
    case 0x10:
        return PowerOn(reader, data, dataLength);
    case 0x20:
        return ProtocolSelection(reader, data, dataLength);
    case 0x30:
        return CardCommand(reader, data, dataLength);
    case 0x40:
        return PowerOff(reader, dataLength);
    default:
        return ReaderAnswer(command, kUnknownCommand);
    }
}

// Exchange block: 0, message length (4 bytes), answer capacity (4 bytes, the output capacity),
// the reader message.
int Exchange(Card& card, const Command& command) {
    if (command.inLength < 9)
        return Refuse("reader exchange: block of %u bytes, the header alone has 9",
                      static_cast<unsigned>(command.inLength));
    olv::LeReader header(command.in, command.inLength);
    uint32_t messageLength = header.u32(1);
    uint32_t capacity = header.u32(5);
    if (command.in[0] != 0) return Refuse("reader exchange: byte 0 is %02X, not 0", command.in[0]);
    if (messageLength != command.inLength - 9)
        return Refuse("reader exchange: message length %u, but %u bytes follow the header",
                      static_cast<unsigned>(messageLength),
                      static_cast<unsigned>(command.inLength - 9));
    if (capacity != command.outLength)
        return Refuse("reader exchange: answer capacity %u, output capacity %u",
                      static_cast<unsigned>(capacity), static_cast<unsigned>(command.outLength));
    if (card.reader.lockHolder != nullptr && card.reader.lockHolder != command.session)
        return Refuse("reader exchange: reader 0 is held by another session");
    if (messageLength < 3)
        return Refuse("reader exchange: a reader message of %u bytes has no header",
                      static_cast<unsigned>(messageLength));
    Bytes answer = ReaderMessage(card.reader, command.in + 9, messageLength);
    if (answer[1] != kOk)
        Note("reader message %02X answered with status %02X", answer[0], answer[1]);
    return command.Answer(answer.data(), answer.size());
}

bool PickReader(const Command& command, uint32_t inLength, int* result) {
    if (command.inLength != inLength) {
        *result = Refuse("command 0x%06X: input of %u bytes, expected %u", command.code,
                         static_cast<unsigned>(command.inLength), static_cast<unsigned>(inLength));
        return false;
    }
    if (command.in[0] != 0) {
        *result = Refuse("command 0x%06X: no reader %u (the card has one, 0)", command.code,
                         command.in[0]);
        return false;
    }
    return true;
}

// Access lock: reader, 1 to lock, 0 to unlock. A reader is held by one session at a time; the
// holder's lock requests are granted again.
int AccessLock(Reader& reader, const Command& command) {
    uint8_t lock = command.in[1];
    if (lock > 1) return Refuse("access lock: lock byte %02X, 1 locks, 0 unlocks", lock);
    if (reader.lockHolder != nullptr && reader.lockHolder != command.session)
        return Refuse("access lock: reader 0 is held by another session");
    reader.lockHolder = lock == 1 ? command.session : nullptr;
    return kDone;
}

int Track(Reader& reader, const Command& command) {
    if (command.overlapped == nullptr)
        return Refuse("card tracking: needs a request record to complete");
    if (!RequestUsable(command.overlapped))
        return Refuse("card tracking: the request record was not prepared (OL_OverlappedInit)");
    for (const Tracking& pending : reader.tracking)
        if (pending.record == command.overlapped)
            return Refuse("card tracking: the request record is already in progress");
    StartRequest(command.overlapped);
    reader.tracking.push_back({command.overlapped, command.session});
    return kDone;
}

} // namespace

void ResetReader(Card& card) {
    Reader& reader = card.reader;
    reader.powered = false;
    reader.protocol = 0;
    reader.applicationSelected = false;
    for (int p = 0; p < kReaderParameterCount; ++p)
        reader.parameters[p] = kParameters[p].initial;
}

void SetInserted(Card& card, bool inserted) {
    Reader& reader = card.reader;
    if (reader.inserted == inserted) return;
    reader.inserted = inserted;
    if (!inserted) {
        reader.powered = false;
        reader.applicationSelected = false;
    }
    Note("card %s", inserted ? "inserted" : "removed");
    for (const Tracking& pending : reader.tracking)
        CompleteRequest(pending.record, kDone, 0);
    reader.tracking.clear();
}

void ReleaseSession(Card& card, Session* session) {
    Reader& reader = card.reader;
    if (reader.lockHolder == session) reader.lockHolder = nullptr;
    // The session's tracking requests end with it, as cancelled.
    auto own = [session](const Tracking& pending) { return pending.session == session; };
    for (const Tracking& pending : reader.tracking)
        if (own(pending)) CompleteRequest(pending.record, kRefused, 0);
    reader.tracking.erase(std::remove_if(reader.tracking.begin(), reader.tracking.end(), own),
                          reader.tracking.end());
}

bool HandleReaderCommand(Card& card, const Command& command, int* result) {
    switch (command.code) {
    case code::kSmartCardLock:
        if (PickReader(command, 2, result)) *result = AccessLock(card.reader, command);
        return true;
    case code::kReaderExchange:
        *result = Exchange(card, command);
        return true;
    case code::kCardTracking:
        if (PickReader(command, 1, result)) *result = Track(card.reader, command);
        return true;
    case code::kCardPosition:
        if (PickReader(command, 1, result)) {
            unsigned char position = card.reader.inserted ? 1 : 2;
            *result = command.Answer(&position, 1);
        }
        return true;
    default:
        return false;
    }
}

} // namespace vcard
