// Stream reading and the block manager's state: the driver writes straight into the caller's
// buffer, and the byte count of the call's own command is handed back.
#include "transport/internal.h"

using namespace olv;

// Read block, 4 bytes: the filter handle. The caller's asynchronous-request record goes to the
// device manager unchanged, so the read may complete after the call returns.
OLVANTRA_API unsigned char OL_VTReadStream(void* session, OL_ULONG filterHandle,
                                           unsigned char* buffer, OL_ULONG bufferLength,
                                           OL_ULONG* bytesReturned, void* overlapped) {
    if (IsInvalidSession(session) || filterHandle == 0) return 0;
    if (!AllPresent(buffer) || bufferLength == 0 || !AllPresent(bytesReturned)) return 0;
    LocalBlock<4> in;
    in.put().u32(filterHandle);
    return static_cast<unsigned char>(SendCommand(session, code::kReadStream, in.data(), in.size(),
                                                  buffer, bufferLength, bytesReturned, overlapped));
}

// Tests nothing of its own: the device manager answers for the handle and the buffer.
OLVANTRA_API unsigned char OL_VTPrivateGetBlockManagerState(void* session, void* buffer,
                                                            OL_ULONG bufferLength,
                                                            OL_ULONG* bytesReturned) {
    return static_cast<unsigned char>(SendCommand(session, code::kGetBlockManagerState, nullptr, 0,
                                                  buffer, bufferLength, bytesReturned, nullptr));
}
