// OLDeviceManager: opens a device interface by its path, carries commands to the card's driver
// and closes the device. C linkage, so that another device manager exporting these three
// functions can be put in its place at load time.
#ifndef OL_DEVICE_MANAGER_H
#define OL_DEVICE_MANAGER_H

#if defined(_WIN32)
typedef unsigned long OLDM_ULONG;
#if defined(OLDM_BUILDING)
#define OLDM_API __declspec(dllexport)
#else
#define OLDM_API __declspec(dllimport)
#endif
#else
#include <stdint.h>
typedef uint32_t OLDM_ULONG;
#define OLDM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Opens the device interface at path (zero-terminated). On success *handle receives the
// session handle; when the device cannot be opened *handle is left as it was (the caller sets it
// to all ones before the call). Returns 0 on success.
OLDM_API int OL_OpenDevice(const char* path, void** handle);

// Carries one command: controlCode with the input block (in, inLength) and the output block
// (out, outLength). *bytesReturned receives the number of bytes placed in the output block.
// overlapped is the caller's asynchronous-request record or null. Returns 0 when the command
// was carried out, any other value on failure.
OLDM_API int OL_SendCommandToDevice(void* handle, OLDM_ULONG controlCode, void* in,
                                    OLDM_ULONG inLength, void* out, OLDM_ULONG outLength,
                                    OLDM_ULONG* bytesReturned, void* overlapped);

// Closes a session opened by OL_OpenDevice. Returns 0 when closed.
OLDM_API int OL_CloseDevice(void* handle);

#ifdef __cplusplus
}
#endif

#endif
