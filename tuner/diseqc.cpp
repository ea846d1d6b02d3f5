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

    HeapBlock request(5u + master.messageLength);
    if (!request.ok()) return 0;
    LeWriter(request.data(), request.size())
        .u8(tuner)
        .bytes(master.headerBytes, sizeof master.headerBytes)
        .u8(master.messageLength)
        .bytes(master.message, master.messageLength);

    // Zeroed first, so that a driver writing less than it states hands back zeros, never
    // uninitialised heap bytes.
    HeapBlock reply(2u + capacity);
    if (!reply.ok()) return 0;
    LeWriter(reply.data(), reply.size()).u8(0).u8(capacity).zeros(capacity);

    if (Send(session, code::kExtDiseqcCommand, In(request),
             Block{reply.data(), static_cast<OL_ULONG>(reply.size())}) != 1)
        return 0;

    // The driver may state more data than there is room for: only what fits is delivered, and
    // replyLength says how much that was.
    const unsigned char stated = reply.data()[1];
    const unsigned char delivered = stated < capacity ? stated : capacity;
    slave->replyByte = reply.data()[0];
    slave->replyLength = delivered;
    if (delivered != 0) std::memcpy(slave->reply, reply.data() + 2, delivered);
    return 1;
}
