// The command channel: every command to the card's driver goes through SendCommand.
#ifndef OLVANTRA_DEVICE_COMMAND_H
#define OLVANTRA_DEVICE_COMMAND_H

#include "OLVantraApi.h"
#include "device/control_codes.h"

namespace olv {

// Hands one command to OL_SendCommandToDevice. The byte count belongs to this call; it is
// stored through bytesReturned (when not null) whatever the result, limited to the output
// capacity. Returns 1 when the device manager returned 0, else 0. Checks nothing else itself.
int SendCommand(void* session, OL_ULONG controlCode, void* inBuffer, OL_ULONG inLength,
                void* outBuffer, OL_ULONG outLength, OL_ULONG* bytesReturned, void* overlapped);

} // namespace olv

#endif
