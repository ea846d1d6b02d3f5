// The device manager's backends. OL_OpenDevice offers a device interface path to each backend in
// turn; the first that claims it opens the device and serves every command of the session.
// Modelled on the OS backends of libusb: one struct of function pointers, each member says when
// it is called, what it must do and what it returns.
#ifndef OLVANTRA_DEVMGR_BACKEND_H
#define OLVANTRA_DEVMGR_BACKEND_H

#include <string>

#include "OLDeviceManager.h"

namespace oldm {

struct Backend {
    // Short name, shown in traces.
    const char* name;

    // Called by OL_OpenDevice for each backend in turn, with the zero-terminated path.
    // Returns true when this backend serves the path. Must not keep the path.
    bool (*claims)(const char* path);

    // Called by OL_OpenDevice when claims returned true. Opens the device and stores the
    // backend's own context for the session in *context. Returns 0 on success; any other value
    // fails the open, and nothing is left allocated.
    int (*open)(const char* path, void** context);

    // Called by OL_SendCommandToDevice for every command of a session the backend opened, with
    // the arguments as the caller gave them. bytesReturned is never null; the device manager has
    // set it to 0 before the call. Must write no more than outLength bytes at out and read no
    // more than inLength bytes at in. With a non-null overlapped record the backend may complete
    // the request later (platform/OLOverlapped.h). Returns 0 when the command was carried out.
    int (*send)(void* context, OLDM_ULONG controlCode, const unsigned char* in, OLDM_ULONG inLength,
                unsigned char* out, OLDM_ULONG outLength, OLDM_ULONG* bytesReturned,
                void* overlapped);

    // Called by OL_CloseDevice, once per successful open, after the last command of the session
    // has returned. Releases the context. Returns 0 when closed.
    int (*close)(void* context);
};

// The backends, in the order they are offered a path.
extern const Backend kReplayBackend;      // devmgr/replay_backend.cpp
extern const Backend kTestBackend;        // devmgr/test_backend.cpp
extern const Backend kServiceBackend;     // devmgr/service_backend.cpp: the card service
extern const Backend kVirtualCardBackend; // vcard/
extern const Backend kNullBackend;        // devmgr/null_backend.cpp

// Reads a recording's text as the replay backend reads its file and serves each recorded command
// (those without secret bytes) back to itself; false when one is not its own match or its answer
// is not the recorded one. A recording the backend refuses as a whole is true. For the fuzz
// target.
bool CheckRecording(const std::string& text);

// While a test has armed the test backend (OLDM_TestReset), it records every command that
// reaches the device manager, whatever backend serves it, and answers from its script the
// commands whose handle names no open session (the all-ones handle among them).
bool TestBackendArmed();
void TestBackendRecord(void* handle, OLDM_ULONG controlCode, const unsigned char* in,
                       OLDM_ULONG inLength, const unsigned char* out, OLDM_ULONG outLength,
                       bool hasCount, void* overlapped);
int TestBackendAnswer(void* handle, OLDM_ULONG controlCode, const unsigned char* in,
                      OLDM_ULONG inLength, unsigned char* out, OLDM_ULONG outLength, bool hasCount,
                      OLDM_ULONG* bytesReturned, void* overlapped);

// Adds a line to the command trace, when tracing is on (printf-style). Backends use it to give
// the reason for refusing a command.
#if defined(__MINGW_PRINTF_FORMAT)
#define OLDM_PRINTF_FORMAT __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)))
#elif defined(__GNUC__) || defined(__clang__)
#define OLDM_PRINTF_FORMAT __attribute__((format(printf, 1, 2)))
#else
#define OLDM_PRINTF_FORMAT
#endif
void TraceNote(const char* format, ...) OLDM_PRINTF_FORMAT;

} // namespace oldm

#endif
