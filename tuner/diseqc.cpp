// The DiSEqC exchange: one master message to the tuner's bus, one reply back.
//
// Request block, 5 + messageLength bytes:
//   0 tuner | 1-3 headerBytes | 4 messageLength | 5... the message bytes
// Reply block, 2 + capacity bytes (capacity: replyLength on entry):
//   0 reply byte | 1 number of reply data bytes (preset to the capacity) | 2... the data
#include <cstring>

#include "tuner/internal.h"

using namespace olv;

OLVANTRA_API unsigned char OL_VTExtDiseqcCommand(void* session, unsigned char tuner,
                                                 sOL_DiseqcMasterCommand master,
                                                 sOL_DiseqcSlaveCommand* slave) {
    if (IsInvalidSession(session) || !AllPresent(slave, master.message)) return 0;
    if (master.messageLength == 0) return 0;
    const unsigned char capacity = slave->replyLength;
    if (capacity != 0 && slave->reply == nullptr) return 0;

    // One heap block holds the request and, after it, the reply: one allocation per exchange.
    // The reply is zeroed first, so that a driver writing less than it states hands back zeros,
    // never uninitialised heap bytes.
    const size_t requestLength = 5u + master.messageLength;
    HeapBlock blocks(requestLength + 2u + capacity);
    if (!blocks.ok()) return 0;
    unsigned char* const request = blocks.data();
    unsigned char* const reply = blocks.data() + requestLength;
    LeWriter(request, requestLength)
        .u8(tuner)
        .bytes(master.headerBytes, sizeof master.headerBytes)
        .u8(master.messageLength)
        .bytes(master.message, master.messageLength);
    LeWriter(reply, 2u + capacity).u8(0).u8(capacity).zeros(capacity);

    if (Send(session, code::kExtDiseqcCommand, Block{request, static_cast<OL_ULONG>(requestLength)},
             Block{reply, static_cast<OL_ULONG>(2u + capacity)}) != 1)
        return 0;

    // The driver may state more data than there is room for: only what fits is delivered, and
    // replyLength says how much that was.
    const unsigned char stated = reply[1];
    const unsigned char delivered = stated < capacity ? stated : capacity;
    slave->replyByte = reply[0];
    slave->replyLength = delivered;
    if (delivered != 0) std::memcpy(slave->reply, reply + 2, delivered);
    return 1;
}
