// The device manager's command trace. Switched on by the setting OLVANTRA_TRACE: "1" or
// "stderr" writes to standard error, any other non-empty value except "0" names a file to append
// to, created 0600 (opened without following a link at its name and without waiting for a FIFO's
// reader). Each command is printed decoded: operation name from the control code, input and
// output blocks in hex, result and byte count. Secret bytes (devmgr/redact.h: descrambler
// keywords; card command and answer data unless OLVANTRA_TRACE_CARD_DATA is "full") are shown
// as their length and a digest. A line the trace cannot take at once (a FIFO nobody reads, a
// reader that left, a full disk) is dropped and counted, never waited for.
#ifndef OLVANTRA_DEVMGR_TRACE_H
#define OLVANTRA_DEVMGR_TRACE_H

#include <string>

#include "OLDeviceManager.h"

namespace oldm {

// The operation that sends controlCode, or null for a code the card does not know.
const char* CommandName(OLDM_ULONG controlCode);

// The input block as the trace shows it: hex bytes, secret runs as their length and digest.
std::string FormatInput(OLDM_ULONG controlCode, const unsigned char* in, OLDM_ULONG inLength);

bool TraceEnabled();
void TraceOpen(const char* path, const char* backendName, int status);
void TraceClose(void* handle, const char* backendName, int status);
void TraceCommand(void* handle, const char* backendName, OLDM_ULONG controlCode,
                  const unsigned char* in, OLDM_ULONG inLength, const unsigned char* out,
                  OLDM_ULONG outLength, OLDM_ULONG count, int status);

} // namespace oldm

#endif
