// APDUs to the card: one card command per exchange; for T=0 the transport's procedures for
// status words 61xx (GET RESPONSE) and 6Cxx (wrong Le) as ISO/IEC 7816-3 gives them.
#include <cstring>

#include "OLVantraApi.h"
#include "driver.h"

namespace olvifd {

namespace {

// The reader's failure status for a card command with no card in the slot.
constexpr unsigned char kReaderNoCard = 0x40;
// GET RESPONSE rounds after one command; a card that keeps answering 61xx gets its last answer
// handed on as it stands.
constexpr unsigned kMaxGetResponses = 256;

struct Answer {
    unsigned char bytes[kMaxAnswer];
    OL_ULONG length = 0;
    unsigned char Sw1() const { return bytes[length - 2]; }
    unsigned char Sw2() const { return bytes[length - 1]; }
};

RESPONSECODE CardCommand(Reader& reader, unsigned char* command, DWORD length, Answer& answer) {
    answer.length = 0;
    unsigned char result =
        OL_VTSendSmartCardCommand(reader.session, kReaderNumber, command,
                                  static_cast<OL_ULONG>(length), answer.bytes,
                                  sizeof answer.bytes, &answer.length);
    if (result == 1 && answer.length >= 2) return IFD_SUCCESS;
    if (result == 2 || result == kReaderNoCard) return IFD_ICC_NOT_PRESENT;
    return IFD_COMMUNICATION_ERROR;
}

// Whether a short command ends with Le: case 2 (header and Le) or case 4 (header, Lc, data, Le).
bool HasLe(const unsigned char* command, DWORD length) {
    return length == 5 || (length > 5 && command[4] != 0 && length == 6u + command[4]);
}

} // namespace

RESPONSECODE Transmit(Reader& reader, DWORD protocol, PUCHAR tx, DWORD txLength, PUCHAR rx,
                      PDWORD rxLength) {
    DWORD capacity = *rxLength;
    *rxLength = 0;
    if (txLength > kMaxCommand) return IFD_NOT_SUPPORTED; // extended APDUs
    bool t0 = protocol == 0 && txLength >= 4;
    Answer answer;
    RESPONSECODE rc = CardCommand(reader, tx, txLength, answer);
    if (rc != IFD_SUCCESS) return rc;
    if (t0 && answer.Sw1() == 0x6C && HasLe(tx, txLength)) {
        unsigned char again[kMaxCommand];
        std::memcpy(again, tx, txLength);
        again[txLength - 1] = answer.Sw2();
        rc = CardCommand(reader, again, txLength, answer);
        if (rc != IFD_SUCCESS) return rc;
    }
    DWORD length = 0;
    for (unsigned round = 0;; ++round) {
        bool more = t0 && answer.Sw1() == 0x61 && round < kMaxGetResponses;
        DWORD keep = more ? answer.length - 2 : answer.length;
        if (keep > capacity - length) return IFD_ERROR_INSUFFICIENT_BUFFER;
        std::memcpy(rx + length, answer.bytes, keep);
        length += keep;
        if (!more) break;
        unsigned char getResponse[5] = {tx[0], 0xC0, 0x00, 0x00, answer.Sw2()};
        rc = CardCommand(reader, getResponse, sizeof getResponse, answer);
        if (rc == IFD_SUCCESS && answer.Sw1() == 0x6C) {
            getResponse[4] = answer.Sw2();
            rc = CardCommand(reader, getResponse, sizeof getResponse, answer);
        }
        if (rc != IFD_SUCCESS) return rc;
    }
    *rxLength = length;
    return IFD_SUCCESS;
}

} // namespace olvifd
