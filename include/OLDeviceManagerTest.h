// Test interface of the OLVantra device manager's test backend. Not part of OLDeviceManager's
// three-function interface: a replacement device manager need not provide it.
//
// The test backend records every command that reaches the device manager while it is armed and
// answers from a script. It serves device paths that contain "#olvtest#" (case-insensitive),
// and, while armed, every command whose handle names no open session (so a test may use any
// made-up handle, the all-ones value included).
#ifndef OL_DEVICE_MANAGER_TEST_H
#define OL_DEVICE_MANAGER_TEST_H

#include "OLDeviceManager.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OLDM_TestAnswer {
    int result;                 // what OL_SendCommandToDevice returns (0 = carried out)
    const unsigned char* bytes; // written into the output block, at most its capacity
    OLDM_ULONG length;          // number of bytes at bytes
    int writeCount;             // non-zero: *bytesReturned receives count
    OLDM_ULONG count;           // may exceed the output capacity (a hostile driver)
} OLDM_TestAnswer;

typedef struct OLDM_TestCommand {
    void* handle;
    OLDM_ULONG controlCode;
    int inNull;           // the input pointer was null
    OLDM_ULONG inLength;  // as passed
    int outNull;          // the output pointer was null
    OLDM_ULONG outLength; // output capacity as passed
    int hasCount;         // a byte-count pointer was passed
    void* overlapped;     // the asynchronous-request record as passed
} OLDM_TestCommand;

// Answers one command in place of the script: command is as recorded, in the input bytes, out
// the output block (outLength bytes, may be null). Returns the result of the command.
typedef int (*OLDM_TestHandler)(void* context, const OLDM_TestCommand* command,
                                const unsigned char* in, unsigned char* out,
                                OLDM_ULONG* bytesReturned, void* overlapped);

// Arms the backend and forgets all commands, answers, the handler and open statistics.
OLDM_API void OLDM_TestReset(void);
// Disarms it: no recording, made-up handles are refused again.
OLDM_API void OLDM_TestDisarm(void);
// Queues the answer to the next command (bytes are copied). With the queue empty, commands get
// the default answer: result 0, nothing written, count written as 0.
OLDM_API void OLDM_TestQueueAnswer(const OLDM_TestAnswer* answer);
OLDM_API void OLDM_TestSetDefaultAnswer(const OLDM_TestAnswer* answer);
OLDM_API void OLDM_TestSetHandler(OLDM_TestHandler handler, void* context);
// Recording on (the default once armed) or off, e.g. for benchmarks and concurrency tests.
OLDM_API void OLDM_TestSetRecording(int on);

OLDM_API OLDM_ULONG OLDM_TestCommandCount(void);
// Copies command index; its input bytes (up to inCapacity) into in and the output block's
// content as it was when the command arrived (up to outCapacity) into out; either may be null.
// Returns 0 when there is no such command.
OLDM_API int OLDM_TestGetCommand(OLDM_ULONG index, OLDM_TestCommand* command, unsigned char* in,
                                 OLDM_ULONG inCapacity, unsigned char* out, OLDM_ULONG outCapacity);

// Opens of "#olvtest#" paths succeed unless failing is set.
OLDM_API void OLDM_TestFailOpen(int failing);
OLDM_API OLDM_ULONG OLDM_TestOpenCount(void);
OLDM_API OLDM_ULONG OLDM_TestCloseCount(void);
// Copies the last path OL_OpenDevice received for this backend, zero-terminated; returns its
// length.
OLDM_API OLDM_ULONG OLDM_TestLastOpenPath(char* buffer, OLDM_ULONG capacity);

#ifdef __cplusplus
}
#endif

#endif
