// The asynchronous-request record where Windows' OVERLAPPED is absent. An application passes
// one to OL_VTReadStream or OL_CardTracking; the device manager completes it later with a result
// and a byte count, and the application waits on it. On Windows, pass an OVERLAPPED instead.
#ifndef OL_OVERLAPPED_H
#define OL_OVERLAPPED_H

#if !defined(_WIN32)
#include <stdint.h>

#define OL_OVERLAPPED_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OL_OVERLAPPED {
    void* event;               // the platform's event; made by OL_OverlappedInit
    int32_t pending;           // 1 from OL_OverlappedStart until completion
    int32_t result;            // 0 when the request was carried out
    uint32_t bytesTransferred; // bytes placed in the caller's buffer
} OL_OVERLAPPED;

// Prepares a record for use; returns 0 on success. Each record made by Init is released once
// with OL_OverlappedDestroy, after its last request completed.
OL_OVERLAPPED_API int OL_OverlappedInit(OL_OVERLAPPED* record);
OL_OVERLAPPED_API void OL_OverlappedDestroy(OL_OVERLAPPED* record);

// Used by the device manager: marks the record as in progress, then completes it and wakes every
// waiter.
OL_OVERLAPPED_API void OL_OverlappedStart(OL_OVERLAPPED* record);
OL_OVERLAPPED_API void OL_OverlappedComplete(OL_OVERLAPPED* record, int32_t result,
                                             uint32_t bytesTransferred);

// Waits up to timeoutMs milliseconds (negative: without limit) for completion. Returns 1 when
// the request is complete, 0 on time-out.
OL_OVERLAPPED_API int OL_OverlappedWait(OL_OVERLAPPED* record, int32_t timeoutMs);
// 1 when no request is in progress on the record.
OL_OVERLAPPED_API int OL_OverlappedIsComplete(OL_OVERLAPPED* record);

#ifdef __cplusplus
}
#endif

#endif
#endif
