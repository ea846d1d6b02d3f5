// Stand-in for the few Windows SetupAPI, registry and code-page calls that the library makes,
// where Windows is absent. Same names and shapes as on Windows, over a device table (see
// docs/device-table.md); it mimics only what the library uses.
//
// Record sizes follow Windows: on 64-bit builds SP_DEVICE_INTERFACE_DATA and SP_DEVINFO_DATA
// are 32 bytes and SP_DEVICE_INTERFACE_DETAIL_DATA_A is 8; on 32-bit builds the records are
// byte-packed, 28, 28 and 5. Every call checks the cbSize fields it is given as Windows does.
#ifndef OLVANTRA_PLATFORM_SETUPAPI_STANDIN_H
#define OLVANTRA_PLATFORM_SETUPAPI_STANDIN_H

#if defined(_WIN32)
#error "On Windows the library uses <windows.h> and <setupapi.h>"
#endif

#include <stddef.h>
#include <stdint.h>

#define OLVP_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef int BOOL;
typedef unsigned char BYTE;
typedef char CHAR;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uintptr_t ULONG_PTR;
typedef DWORD REGSAM;
typedef BYTE* PBYTE;
typedef DWORD* PDWORD;
typedef const char* PCSTR;
typedef const char* LPCSTR;
typedef void* HWND;
typedef void* HDEVINFO;
typedef void* HKEY;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;

#if UINTPTR_MAX == 0xFFFFFFFFu
#pragma pack(push, 1)
#endif

typedef struct _SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    CHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_A, *PSP_DEVICE_INTERFACE_DETAIL_DATA_A;

typedef struct _SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

#if UINTPTR_MAX == 0xFFFFFFFFu
#pragma pack(pop)
#endif

#define INVALID_HANDLE_VALUE ((void*)(intptr_t)-1)

// SetupDiGetClassDevsA flags.
#define DIGCF_PRESENT 0x00000002
#define DIGCF_DEVICEINTERFACE 0x00000010
// SP_DEVICE_INTERFACE_DATA.Flags.
#define SPINT_ACTIVE 0x00000001
// Device registry properties.
#define SPDRP_DEVICEDESC 0x00000000
#define SPDRP_FRIENDLYNAME 0x0000000C
// SetupDiOpenDevRegKey.
#define DICS_FLAG_GLOBAL 0x00000001
#define DICS_FLAG_CONFIGSPECIFIC 0x00000002
#define DIREG_DEV 0x00000001
#define DIREG_DRV 0x00000002
// Registry access rights and value types.
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define REG_SZ 1
#define REG_BINARY 3
#define REG_DWORD 4

// Error codes, as GetLastError and the registry calls report them.
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_DATA 13L
#define ERROR_WRITE_FAULT 29L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_KEY_DELETED 1018L
#define ERROR_INVALID_USER_BUFFER 1784L
#define ERROR_KEY_DOES_NOT_EXIST 0xE0000208L

OLVP_API DWORD GetLastError(void);
OLVP_API void SetLastError(DWORD error);

// A snapshot of the device table: the interfaces of ClassGuid (DIGCF_DEVICEINTERFACE is
// required, Enumerator must be null), present ones only with DIGCF_PRESENT. Returns
// INVALID_HANDLE_VALUE on failure.
OLVP_API HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent,
                                       DWORD Flags);
OLVP_API BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                          const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                          PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
OLVP_API BOOL SetupDiGetDeviceInterfaceDetailA(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData);
OLVP_API BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet,
                                                PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                                PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                                DWORD PropertyBufferSize, PDWORD RequiredSize);
OLVP_API HKEY SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                   DWORD Scope, DWORD HwProfile, DWORD KeyType, REGSAM samDesired);
OLVP_API BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

OLVP_API LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                             const BYTE* lpData, DWORD cbData);
OLVP_API LONG RegCloseKey(HKEY hKey);

// Lead bytes of the current ANSI code page (1252 by default, which has none).
OLVP_API BOOL IsDBCSLeadByte(BYTE TestChar);

#ifdef __cplusplus
}
#endif

#if defined(__cplusplus) && UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32, "SP_DEVICE_INTERFACE_DATA");
static_assert(sizeof(SP_DEVINFO_DATA) == 32, "SP_DEVINFO_DATA");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8, "detail record");
#elif defined(__cplusplus)
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28, "SP_DEVICE_INTERFACE_DATA");
static_assert(sizeof(SP_DEVINFO_DATA) == 28, "SP_DEVINFO_DATA");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5, "detail record");
#endif

#endif
