#include "device/command.h"

#include "OLDeviceManager.h"

namespace olv {

int SendCommand(void* session, OL_ULONG controlCode, void* inBuffer, OL_ULONG inLength,
                void* outBuffer, OL_ULONG outLength, OL_ULONG* bytesReturned, void* overlapped) {
    OLDM_ULONG count = 0;
    int status = OL_SendCommandToDevice(session, controlCode, inBuffer, inLength, outBuffer,
                                        outLength, &count, overlapped);
    // The count says how many bytes landed in the output block, so it never exceeds its
    // capacity: a larger count from the device manager would lead a caller past its buffer.
    if (count > outLength) count = outLength;
    if (bytesReturned != nullptr) *bytesReturned = static_cast<OL_ULONG>(count);
    return status == 0 ? 1 : 0;
}

} // namespace olv
