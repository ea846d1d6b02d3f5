// Test interface of the SetupAPI and registry stand-in (platform/setupapi_standin.h): tables
// built by the tests themselves, read-back of hardware-key values, and switches that make the
// platform fail where Windows can. Not part of the Windows interface.
#ifndef OLVANTRA_PLATFORM_STANDIN_TEST_H
#define OLVANTRA_PLATFORM_STANDIN_TEST_H

#include "platform/setupapi_standin.h"

#ifdef __cplusplus
extern "C" {
#endif

// How the device's hardware key opens.
enum OLVP_KeyAccess {
    OLVP_KEY_WRITABLE = 0,  // opens with any access
    OLVP_KEY_READ_ONLY = 1, // opening with write access fails with ERROR_ACCESS_DENIED
    OLVP_KEY_NONE = 2       // the key does not exist: ERROR_KEY_DOES_NOT_EXIST
};

typedef struct OLVP_TestInterface {
    const char* path;         // device interface path (required)
    int present;              // non-zero: the device is present
    const char* friendlyName; // null: the device has no friendly name
    const char* description;  // null: the device has no description
    const GUID* classGuid;    // null: the card's interface class
    int keyAccess;            // an OLVP_KeyAccess
} OLVP_TestInterface;

// Replaces the device table with count entries (copied), held in memory: the device-table file
// is not read and hardware-key writes land in this table. Returns 0, or 1 when an entry has no
// path or two entries share one (the table is then left as it was).
OLVP_API int OLVP_TestSetTable(const OLVP_TestInterface* entries, DWORD count);
// Back to the table of the current settings (the file named by OLVANTRA_DEVICES, or the default
// table of one virtual card), forgets the in-memory hardware-key values and every switch below,
// and the remembered message of a malformed file (so it is printed again).
OLVP_API void OLVP_TestResetTable(void);

// Reads a hardware-key value of the interface at path (case-insensitive) from the current table,
// reading the device-table file anew when one is in use. Copies at most capacity bytes to data
// (may be null) and stores the full length and the type. Returns 1 when the value exists.
OLVP_API int OLVP_TestGetValue(const char* path, const char* name, DWORD* type, unsigned char* data,
                               DWORD capacity, DWORD* length);

// SetupDiGetClassDevsA returns INVALID_HANDLE_VALUE (ERROR_INVALID_PARAMETER) while failing.
OLVP_API void OLVP_TestFailClassDevs(int failing);
// RegSetValueExA returns ERROR_WRITE_FAULT and writes nothing while failing.
OLVP_API void OLVP_TestFailValueWrites(int failing);
// While enabled, the size query of SetupDiGetDeviceInterfaceDetailA (no record, size 0) reports
// size as the required size, e.g. 0, or less than the path needs so that the query with the
// record fails with ERROR_INSUFFICIENT_BUFFER.
OLVP_API void OLVP_TestOverrideRequiredDetailSize(int enabled, DWORD size);
// Selects the ANSI code page behind IsDBCSLeadByte: 1252 (no lead bytes, the default), 932
// (Shift-JIS: 0x81-0x9F, 0xE0-0xFC) or 936, 949, 950 (0x81-0xFE). Returns 1 when known.
OLVP_API int OLVP_TestSetCodePage(DWORD codePage);

// The steps of a file replacement (platform/file_replace.h: the device-table file, the virtual
// card's NVRAM) at which the replacement hook is called, with the temporary file's name.
enum OLVP_ReplaceStep {
    OLVP_REPLACE_TEMPORARY_CREATED = 0, // the temporary file exists, empty
    OLVP_REPLACE_TEMPORARY_WRITTEN = 1, // every byte written to it, not yet flushed
    OLVP_REPLACE_BEFORE_RENAME = 2      // flushed and closed; the rename over the file is next
};
typedef void (*OLVP_ReplaceHook)(int step, const char* temporary);
// Every later file replacement in this process calls hook (null: none, the default) at each
// step, so that a test can stop the process there as a crash would. POSIX only.
OLVP_API void OLVP_TestSetReplaceHook(OLVP_ReplaceHook hook);

// Device information sets and keys currently open: every one made must be released.
OLVP_API DWORD OLVP_TestOpenSetCount(void);
OLVP_API DWORD OLVP_TestOpenKeyCount(void);
// The flags of the last SetupDiGetClassDevsA call (0 before any).
OLVP_API DWORD OLVP_TestLastClassDevsFlags(void);
// The arguments of the last SetupDiOpenDevRegKey call.
typedef struct OLVP_TestKeyOpen {
    DWORD scope;
    DWORD hwProfile;
    DWORD keyType;
    REGSAM access;
} OLVP_TestKeyOpen;
OLVP_API OLVP_TestKeyOpen OLVP_TestLastKeyOpen(void);

#ifdef __cplusplus
}
#endif

#endif
