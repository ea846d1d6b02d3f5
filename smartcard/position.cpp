// Card position and card tracking. Both commands take the reader number as their one input
// byte; the position answer is one byte, 1 when a card is in position.
#include "smartcard/internal.h"

unsigned char OL_GetSmartCardPosition(void* session, unsigned char reader, int* position) {
    if (!olv::AllPresent(position)) return 0;
    *position = 0;
    olv::LocalBlock<1> block;
    block.put().u8(reader);
    unsigned char inPosition = 0;
    if (olv::Send(session, olv::code::kCardPosition, olv::In(block), olv::Out(&inPosition)) != 1)
        return 0;
    *position = inPosition == 1 ? 1 : 0;
    olv::bCardAbsent = *position != 1 ? 1 : 0;
    return 1;
}

// The caller's asynchronous-request record goes to the driver unchanged; the request may
// complete after the call returns and runs no library code then.
int OL_CardTracking(void* session, unsigned char reader, void* overlapped) {
    olv::LocalBlock<1> block;
    block.put().u8(reader);
    olv::Block in = olv::In(block);
    return olv::SendCommand(session, olv::code::kCardTracking, in.data, in.length, nullptr, 0,
                            nullptr, overlapped);
}
