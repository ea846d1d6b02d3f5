// Asynchronous-request records as the card completes them (card tracking, stream reading).
//
// Elsewhere than Windows the record is platform/'s OL_OVERLAPPED, usable once OL_OverlappedInit
// gave it its event. On Windows it is the OVERLAPPED itself, usable as it stands:
//   start     Internal = STATUS_PENDING (0x103), InternalHigh = 0, the event reset
//   complete  InternalHigh = the byte count, then Internal = 0 (carried out) or
//             STATUS_CANCELLED (0xC0000120: the request ended unfulfilled, its session closed),
//             then the event set when hEvent is not null (its low bit, which asks not to post
//             to a completion port, masked off)
// so an application waits with GetOverlappedResult or WaitForSingleObject on hEvent.
#ifndef OLVANTRA_VCARD_REQUESTS_H
#define OLVANTRA_VCARD_REQUESTS_H

#include <atomic>
#include <cstdint>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include "OLOverlapped.h"
#endif

namespace vcard {

#if defined(_WIN32)
constexpr ULONG_PTR kRequestPending = 0x103;        // STATUS_PENDING
constexpr ULONG_PTR kRequestCancelled = 0xC0000120; // STATUS_CANCELLED

inline HANDLE RequestEvent(const OVERLAPPED* overlapped) {
    return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(overlapped->hEvent) &
                                    ~static_cast<ULONG_PTR>(1));
}

inline bool RequestUsable(void* record) {
    return record != nullptr;
}

inline void StartRequest(void* record) {
    auto* overlapped = static_cast<OVERLAPPED*>(record);
    overlapped->InternalHigh = 0;
    overlapped->Internal = kRequestPending;
    if (HANDLE event = RequestEvent(overlapped)) ResetEvent(event);
}

// result: 0 carried out, anything else cancelled.
inline void CompleteRequest(void* record, int result, uint32_t bytes) {
    auto* overlapped = static_cast<OVERLAPPED*>(record);
    overlapped->InternalHigh = bytes;
    MemoryBarrier(); // the count is in place before the status says complete
    overlapped->Internal = result == 0 ? 0 : kRequestCancelled;
    if (HANDLE event = RequestEvent(overlapped)) SetEvent(event);
}
#else
// A process that serves the card to others (olvcardd) learns of every completion: its records
// stand for records in its clients' processes. Null elsewhere.
using RequestObserver = void (*)(void* record, int result, uint32_t bytes);
inline std::atomic<RequestObserver>& RequestObserverSlot() {
    static std::atomic<RequestObserver> observer{nullptr};
    return observer;
}

inline bool RequestUsable(void* record) {
    return record != nullptr && static_cast<OL_OVERLAPPED*>(record)->event != nullptr;
}

inline void StartRequest(void* record) {
    OL_OverlappedStart(static_cast<OL_OVERLAPPED*>(record));
}

// result: 0 carried out, anything else refused.
inline void CompleteRequest(void* record, int result, uint32_t bytes) {
    OL_OverlappedComplete(static_cast<OL_OVERLAPPED*>(record), result, bytes);
    if (RequestObserver observer = RequestObserverSlot().load(std::memory_order_acquire))
        observer(record, result, bytes);
}
#endif

} // namespace vcard

#endif
