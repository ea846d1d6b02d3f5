// Request records of the platform, as the card completes them: the OL_OVERLAPPED of the
// platform stand-in, or Windows' OVERLAPPED with its event.
#include "vcard/card.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include "OLOverlapped.h"
#endif

namespace vcard {

#if defined(_WIN32)
bool RequestUsable(void* record) {
    return record != nullptr;
}

void StartRequest(void* record) {
    auto* overlapped = static_cast<OVERLAPPED*>(record);
    overlapped->Internal = static_cast<ULONG_PTR>(0x103); // STATUS_PENDING
    overlapped->InternalHigh = 0;
    if (overlapped->hEvent != nullptr) ResetEvent(overlapped->hEvent);
}

void CompleteRequest(void* record, int result, uint32_t bytes) {
    auto* overlapped = static_cast<OVERLAPPED*>(record);
    overlapped->Internal = result == kDone ? 0 : static_cast<ULONG_PTR>(0xC0000120); // cancelled
    overlapped->InternalHigh = bytes;
    if (overlapped->hEvent != nullptr) SetEvent(overlapped->hEvent);
}
#else
// A record is usable once OL_OverlappedInit gave it its event.
bool RequestUsable(void* record) {
    return record != nullptr && static_cast<OL_OVERLAPPED*>(record)->event != nullptr;
}

void StartRequest(void* record) {
    OL_OverlappedStart(static_cast<OL_OVERLAPPED*>(record));
}

void CompleteRequest(void* record, int result, uint32_t bytes) {
    OL_OverlappedComplete(static_cast<OL_OVERLAPPED*>(record), result, bytes);
}
#endif

} // namespace vcard
