// OLVantraApi: application programming interface of the OLVantra satellite receiver card.
//
// Every function below is exported with C++ linkage, under its type-decorated name. On Windows
// the declarations use the Windows types (unsigned long and long are 32-bit there); elsewhere
// OL_ULONG and OL_LONG are 32-bit typedefs, so every 32-bit value of the API stays 32-bit.
//
// Results: the receiver (OL_VT...) and smart-card operations return an unsigned char, 1 for
// success and 0 for failure (some smart-card operations also return 2 while no card is in
// position); the firmware-interface operations and OL_CardTracking return an int, 1 or 0; the
// access-list and batched I2C operations return a status: 0 success, 8007 bad argument or full
// list, 8000 failed transfer.
#ifndef OLVANTRA_API_H
#define OLVANTRA_API_H

#include <stddef.h>

#if defined(_WIN32)
typedef unsigned long OL_ULONG;
typedef long OL_LONG;
#define OL_CALLBACK __stdcall
#if defined(OLVANTRA_BUILDING)
#define OLVANTRA_API __declspec(dllexport)
#else
#define OLVANTRA_API __declspec(dllimport)
#endif
#else
#include <stdint.h>
typedef uint32_t OL_ULONG;
typedef int32_t OL_LONG;
#define OL_CALLBACK
#define OLVANTRA_API __attribute__((visibility("default")))
#endif

// Access-list and batched I2C statuses.
#define OL_STATUS_SUCCESS 0
#define OL_STATUS_TRANSFER_FAILED 8000
#define OL_STATUS_BAD_ARGUMENT 8007

// ---------------------------------------------------------------------------------------------
// Device access: discovery, sessions, fixed-result operations, version
// ---------------------------------------------------------------------------------------------

typedef struct _sOL_VT_API_VERSION {
    unsigned short majorVersion;
    unsigned short minorVersion;
} _sOL_VT_API_VERSION;

typedef enum eDeviceLockGroup {
    eDeviceLockGroupTuner = 0,
    eDeviceLockGroupFilter = 1,
    eDeviceLockGroupDescrambler = 2,
    eDeviceLockGroupSmartCard = 3
} eDeviceLockGroup;

// Progress callback of OL_VTDownloadFirmware; accepted and never called. It takes the compiler's
// default calling convention (__cdecl on 32-bit Windows), unlike the filter callback (OL_CALLBACK).
typedef void (*OL_FirmwareCallback)(void* context, OL_ULONG position, unsigned char state,
                                    OL_ULONG total);

class OLVANTRA_API COLVantraApi {
  public:
    COLVantraApi(void);
    COLVantraApi& operator=(const COLVantraApi& other);
};

extern OLVANTRA_API int nOLVantraApi;
OLVANTRA_API int fnOLVantraApi(void);

OLVANTRA_API unsigned char OL_VTGetInterfaceNumber(unsigned char* count);
OLVANTRA_API unsigned char OL_VTOpenInterfaceSession(unsigned char interfaceIndex, void** session);
OLVANTRA_API unsigned char OL_VTCloseInterfaceSession(void* session);
OLVANTRA_API unsigned char OL_VTResetInterface(void* session);
OLVANTRA_API unsigned char OL_VTLockDevice(void* session, eDeviceLockGroup group);
OLVANTRA_API unsigned char OL_VTUnlockDevice(void* session);
OLVANTRA_API unsigned char OL_VTDownloadFirmware(void* session, unsigned char* data,
                                                 OL_ULONG dataLength, OL_ULONG flags,
                                                 OL_ULONG* progress, OL_FirmwareCallback callback,
                                                 OL_ULONG callbackContext);
OLVANTRA_API unsigned char OL_VTDownloadStatus(void* session, OL_ULONG what, OL_ULONG* status);
OLVANTRA_API unsigned char OL_VTGetApiVersion(void* session, _sOL_VT_API_VERSION* version);

// NDIS driver activation: writes "LoadNdis" under the device's hardware key.
OLVANTRA_API unsigned char OL_VTActivateNdisDriver(OL_ULONG interfaceIndex, int enable);

// Non-volatile memory.
OLVANTRA_API unsigned char OL_VTReadNvram(void* session, unsigned char location1,
                                          unsigned char location2, unsigned char length,
                                          unsigned char* data, unsigned char* bytesRead);
OLVANTRA_API unsigned char OL_VTWriteNvram(void* session, unsigned char location1,
                                           unsigned char location2, unsigned char length,
                                           unsigned char* data);

// ---------------------------------------------------------------------------------------------
// Tuner and LNB control. The tuner records are the driver's: the library moves their bytes and
// reads none of their fields; the field names below are those of the virtual card.
// ---------------------------------------------------------------------------------------------

typedef struct sOL_TunerParam {
    OL_ULONG frequency;         // transponder frequency, kHz
    OL_ULONG symbolRate;        // symbol rate, ksymbol/s
    unsigned char polarisation; // 0 horizontal, 1 vertical, 2 circular left, 3 circular right
    unsigned char modulation;   // 0 QPSK, 1 8PSK
    unsigned char fec;          // 0 auto, 1 1/2, 2 2/3, 3 3/4, 4 5/6, 5 7/8, 6 8/9, 7 9/10
    unsigned char inversion;    // 0 off, 1 on, 2 auto
    unsigned char rollOff;      // 0 0.35, 1 0.25, 2 0.20
    unsigned char pilot;        // 0 off, 1 on, 2 auto
    unsigned char reserved[2];
} sOL_TunerParam;

typedef struct sOL_TunerProperties {
    OL_ULONG minFrequency;       // kHz
    OL_ULONG maxFrequency;       // kHz
    OL_ULONG minSymbolRate;      // ksymbol/s
    OL_ULONG maxSymbolRate;      // ksymbol/s
    OL_ULONG lnbLowOscillator;   // kHz
    OL_ULONG lnbHighOscillator;  // kHz
    OL_ULONG lnbSwitchFrequency; // kHz
} sOL_TunerProperties;

typedef struct sOL_TunerStatus {
    unsigned char locked; // 1 when the tuner is locked to a carrier
    unsigned char flags;  // bit 0 carrier, bit 1 viterbi, bit 2 sync, bit 3 powered
} sOL_TunerStatus;

typedef struct sOL_VTTunerErrors {
    OL_ULONG bitErrors;
    OL_ULONG blockErrors;
    OL_ULONG uncorrectedBlocks;
} sOL_VTTunerErrors;

typedef struct sOL_DiseqcMasterCommand {
    unsigned char headerBytes[3];
    unsigned char messageLength; // 1 to 255
    unsigned char* message;
} sOL_DiseqcMasterCommand;

typedef struct sOL_DiseqcSlaveCommand {
    unsigned char replyByte;
    unsigned char replyLength; // in: capacity of reply; out: reply bytes delivered
    unsigned char* reply;
} sOL_DiseqcSlaveCommand;

OLVANTRA_API unsigned char OL_VTGetTunerNumber(void* session, unsigned char* count);
OLVANTRA_API unsigned char OL_VTTunerSetPower(void* session, unsigned char tuner, int power);
OLVANTRA_API unsigned char OL_VTTunerGetPower(void* session, unsigned char tuner, int selector,
                                              int* power);
OLVANTRA_API unsigned char OL_VTGetTunerAndLnbProperties(void* session, unsigned char tuner,
                                                         sOL_TunerProperties* properties);
OLVANTRA_API unsigned char OL_VTTunerInit(void* session, unsigned char tuner);
OLVANTRA_API unsigned char OL_VTSetTuner(void* session, unsigned char tuner, sOL_TunerParam param);
OLVANTRA_API unsigned char OL_VTSetTunerFi(void* session, unsigned char tuner,
                                           sOL_TunerParam param);
OLVANTRA_API unsigned char OL_VTGetTunerStatus(void* session, unsigned char tuner,
                                               sOL_TunerStatus* status);
OLVANTRA_API unsigned char OL_VTGetSignalLevelAndQuality(void* session, unsigned char tuner,
                                                         int* level, unsigned char* quality);
OLVANTRA_API unsigned char OL_VTGetTunerErrors(void* session, unsigned char tuner,
                                               sOL_VTTunerErrors* errors);
OLVANTRA_API unsigned char OL_VTResetTunerErrors(void* session, unsigned char tuner);

OLVANTRA_API unsigned char OL_VTSetLnb22Khz(void* session, unsigned char tuner, int tone);
OLVANTRA_API unsigned char OL_VTSetLnbFrequency(void* session, unsigned char tuner,
                                                OL_ULONG frequency1, OL_ULONG frequency2,
                                                OL_ULONG frequency3);
OLVANTRA_API unsigned char OL_VTGetDiseqcType(void* session, unsigned char tuner,
                                              unsigned char* type);
OLVANTRA_API unsigned char OL_VTExtDiseqcCommand(void* session, unsigned char tuner,
                                                 sOL_DiseqcMasterCommand master,
                                                 sOL_DiseqcSlaveCommand* slave);

// ---------------------------------------------------------------------------------------------
// Transport filtering and descrambling. The 4- and 3-byte property records are the driver's;
// the field names are those of the virtual card.
// ---------------------------------------------------------------------------------------------

typedef struct sOL_FilterProperties {
    unsigned char filterType;       // 0 PID filter, 1 section filter
    unsigned char maxPatternLength; // longest pattern a section filter takes
    unsigned char state;            // 0 free, 1 allocated, 2 running
    unsigned char reserved;
} sOL_FilterProperties;

typedef struct sOL_IntelligentProperties {
    unsigned char profileFilters;   // number of profile filters
    unsigned char autoDescramblers; // number of automatic descramblers
    unsigned char features;         // bit 0 section filtering, bit 1 CSA descrambling
    unsigned char reserved;
} sOL_IntelligentProperties;

typedef struct sOL_ProfileFilterParam {
    unsigned char code;
    unsigned char length; // bytes at data, 0 to 255
    unsigned char* data;
} sOL_ProfileFilterParam;

typedef struct sOL_AutoDescramblerParam {
    unsigned char setting;
} sOL_AutoDescramblerParam;

typedef struct sOL_DescramblerProperties {
    unsigned char algorithm; // 1 DVB-CSA
    unsigned char state;     // 0 free, 1 allocated
    unsigned char keyFlags;  // bit 0 even keyword set, bit 1 odd keyword set
} sOL_DescramblerProperties;

// Filter-data callback of OL_VTAllocFilter and OL_VTModifyFilterParam; accepted, never called.
typedef void(OL_CALLBACK* OL_FilterCallback)(void* context, OL_ULONG filterHandle,
                                             unsigned char* data, OL_ULONG length, OL_ULONG flags,
                                             void* userData);

OLVANTRA_API unsigned char OL_VTGetFilterNumber(void* session, unsigned char* count);
OLVANTRA_API unsigned char
OL_VTGetOrlemIntelligentProperties(void* session, sOL_IntelligentProperties* properties);
OLVANTRA_API unsigned char OL_VTGetFilterProperties(void* session, unsigned char filterIndex,
                                                    sOL_FilterProperties* properties);
OLVANTRA_API unsigned char OL_VTAllocFilter(
    void* session, OL_ULONG* filterHandle, unsigned char filterByte0, unsigned char filterByte1,
    unsigned short filterWord, unsigned char filterLength, unsigned char* filterBytesA,
    unsigned char* filterBytesB, OL_FilterCallback callback, void* callbackContext,
    OL_ULONG extraLong1, OL_ULONG extraLong2, unsigned char filterByte4,
    sOL_ProfileFilterParam* profileParam, unsigned char* profileResult,
    sOL_AutoDescramblerParam* autoDescramblerParam, unsigned char* autoDescramblerResult);
OLVANTRA_API unsigned char OL_VTFreeFilter(void* session, OL_ULONG filterHandle);
OLVANTRA_API unsigned char
OL_VTModifyFilterParam(void* session, OL_ULONG filterHandle, unsigned char filterLength,
                       unsigned char* filterBytesA, unsigned char* filterBytesB,
                       OL_FilterCallback callback, void* callbackContext);
OLVANTRA_API unsigned char OL_VTStartStopFilter(void* session, OL_ULONG filterHandle,
                                                unsigned char action);
OLVANTRA_API unsigned char OL_VTExtendTransportPipe(
    void* session, OL_ULONG filterHandle, unsigned short pipeWord, unsigned char pipeByteA,
    unsigned char pipeByteB, sOL_ProfileFilterParam* profileParam, unsigned char* profileResult,
    sOL_AutoDescramblerParam* autoDescramblerParam, unsigned char* autoDescramblerResult);

OLVANTRA_API unsigned char OL_VTReadStream(void* session, OL_ULONG filterHandle,
                                           unsigned char* buffer, OL_ULONG bufferLength,
                                           OL_ULONG* bytesReturned, void* overlapped);
OLVANTRA_API unsigned char OL_VTPrivateGetBlockManagerState(void* session, void* buffer,
                                                            OL_ULONG bufferLength,
                                                            OL_ULONG* bytesReturned);

OLVANTRA_API unsigned char OL_VTSetProfileFilter(void* session, unsigned char profileByteA,
                                                 unsigned short profileWord,
                                                 unsigned char profileByteB,
                                                 sOL_ProfileFilterParam profileParam);
OLVANTRA_API unsigned char OL_VTStartStopProfileFilter(void* session, unsigned char profileFilter,
                                                       unsigned char action);
OLVANTRA_API unsigned char OL_VTSetAutoDescrambler(void* session, unsigned char autoByte,
                                                   unsigned short autoWord,
                                                   sOL_AutoDescramblerParam autoDescramblerParam);

OLVANTRA_API unsigned char OL_VTGetDescramblerNumber(void* session, unsigned char* count);
OLVANTRA_API unsigned char OL_VTGetDescramblerProperties(void* session, unsigned char descrambler,
                                                         sOL_DescramblerProperties* properties);
OLVANTRA_API unsigned char OL_VTAllocDescrambler(void* session, unsigned char allocByte0,
                                                 unsigned char allocByte1, unsigned char allocByte2,
                                                 unsigned short allocWord,
                                                 unsigned char* descrambler);
OLVANTRA_API unsigned char OL_VTFreeDescrambler(void* session, unsigned char descrambler);
OLVANTRA_API unsigned char OL_VTSetDescramblerKeyword(void* session, unsigned char descrambler,
                                                      unsigned char* keyword,
                                                      unsigned char keywordLength,
                                                      unsigned char keywordSelector);

// ---------------------------------------------------------------------------------------------
// Smart card
// ---------------------------------------------------------------------------------------------

// The interpreted answer-to-reset (ISO/IEC 7816-3 interface characters).
typedef struct sOL_SmartCardProperties {
    unsigned char extraGuardTime;   // TC1
    unsigned char fi;               // TA1 high nibble
    unsigned char di;               // TA1 low nibble
    unsigned char protocol;         // last TDi: 1 T=0, 2 T=1, 0x40 T=14, 0x80 T=15
    unsigned char ifsc;             // TA3 while T=1
    unsigned char specificProtocol; // TA2 low nibble: 1 T=0, 2 T=1, 4 T=14, 8 T=15
    unsigned char wi;               // TC2
    unsigned char cwi;              // TB3 low nibble
    unsigned char bwi;              // TB3 high nibble
    unsigned char edc;              // TC3 bit 0: 0 LRC, 1 CRC
    unsigned char convention;       // 0 direct (3B), 1 inverse (3F)
} sOL_SmartCardProperties;

// Reader parameters, natural alignment. param1 and param6 are never read or written.
typedef struct sOL_SmartCardReaderParameters {
    unsigned short param1;
    unsigned short param0;
    unsigned short param4;
    unsigned short param5;
    int param2;
    int param3;
    unsigned char param7;
    unsigned char param6;
    unsigned char param8;
    unsigned char param10;
    unsigned short param9;
} sOL_SmartCardReaderParameters;

// Part of the interface; no operation reads or writes one.
typedef struct sOL_SmartCardParameters {
    OL_ULONG clockFrequency;
    OL_ULONG baudRate;
    unsigned char protocol;
    unsigned char reserved[3];
} sOL_SmartCardParameters;

OLVANTRA_API unsigned char OL_LockSmartCardAccess(void* session, unsigned char reader);
OLVANTRA_API unsigned char OL_UnlockSmartCardAccess(void* session, unsigned char reader);
OLVANTRA_API unsigned char OL_GetSmartCardPosition(void* session, unsigned char reader,
                                                   int* position);
// Hands a card-tracking request to the driver with the caller's asynchronous-request record
// (an OVERLAPPED on Windows, an OL_OVERLAPPED elsewhere) and returns at once: 1 handed over, 0
// not. The library neither waits for the request nor looks at the record again; the driver
// writes the record when the request completes (the card's next removal or insertion), however
// long after the call that is. The record therefore belongs to the request until it completes:
// it must not be destroyed, freed or reused before then, or the driver's completion writes into
// memory that is no longer the record. To end a pending request early, close its session
// (OL_VTCloseInterfaceSession): the session's pending requests complete as cancelled before
// the call returns (the virtual card does so), and the record is the caller's again.
OLVANTRA_API int OL_CardTracking(void* session, unsigned char reader, void* overlapped);
OLVANTRA_API unsigned char OL_VTGetSmartCardReaderNumber(void* session, unsigned char* count);
OLVANTRA_API unsigned char OL_VTGetSmartCardClocks(void* session, unsigned char reader,
                                                   OL_ULONG* clockOut1, OL_ULONG clockValue,
                                                   OL_ULONG* clockOut2);
OLVANTRA_API unsigned char OL_VTGetSmartCardParameters(void* session, unsigned char reader,
                                                       sOL_SmartCardParameters* parameters);
OLVANTRA_API unsigned char
OL_VTGetSmartCardReaderParameters(void* session, unsigned char reader,
                                  sOL_SmartCardReaderParameters* parameters);
OLVANTRA_API unsigned char
OL_SetSmartCardReaderParameters(void* session, unsigned char reader,
                                sOL_SmartCardReaderParameters* parameters);
OLVANTRA_API unsigned char OL_VTGetSmartCardProperties(void* session, unsigned char reader,
                                                       sOL_SmartCardProperties* properties);
OLVANTRA_API unsigned char OL_VTSmartCardPowerON(void* session, unsigned char reader,
                                                 unsigned char mode, unsigned char* atr,
                                                 OL_ULONG atrSize, OL_ULONG* atrLength);
OLVANTRA_API unsigned char OL_VTSmartCardPowerOFF(void* session, unsigned char reader);
OLVANTRA_API unsigned char OL_SmartCardPPS(void* session, unsigned char reader, unsigned char* pps,
                                           OL_ULONG ppsLength);
OLVANTRA_API unsigned char OL_VTSendSmartCardCommand(void* session, unsigned char reader,
                                                     unsigned char* command, OL_ULONG commandLength,
                                                     unsigned char* answer, OL_ULONG answerSize,
                                                     OL_ULONG* answerLength);

// ---------------------------------------------------------------------------------------------
// Firmware interface: byte-packed wire records, little-endian. Each request begins with a count
// byte; the arrays are sized for the largest count, and only the part the count names is sent.
// ---------------------------------------------------------------------------------------------

#pragma pack(push, 1)

typedef struct _sOL_SPL_READ_REGISTER_ENTRY {
    unsigned short address;
} _sOL_SPL_READ_REGISTER_ENTRY;

typedef struct _sOL_SPL_READ_REGISTER_HDREQ {
    unsigned char count;
    _sOL_SPL_READ_REGISTER_ENTRY entries[255];
} _sOL_SPL_READ_REGISTER_HDREQ;

typedef struct _sOL_SPL_READ_REGISTER_HDRES {
    unsigned char count; // set by the caller to the number of value bytes expected
    unsigned char values[255];
} _sOL_SPL_READ_REGISTER_HDRES;

typedef struct _sOL_SPL_WRITE_REGISTER_ENTRY {
    unsigned char byte0;
    unsigned short word1;
    unsigned char byte3;
} _sOL_SPL_WRITE_REGISTER_ENTRY;

typedef struct _sOL_SPL_WRITE_REGISTER_HDREQ {
    unsigned char count;
    _sOL_SPL_WRITE_REGISTER_ENTRY entries[255];
} _sOL_SPL_WRITE_REGISTER_HDREQ;

typedef struct _sOL_SPL_GET_PROTOCOL_VERSION_HDRES {
    unsigned char version[2];
} _sOL_SPL_GET_PROTOCOL_VERSION_HDRES;

typedef struct OL_I2CREAD {
    unsigned char byte0;
    unsigned char byte1;
    unsigned char byte2;
    unsigned char readLength;
} OL_I2CREAD;

typedef struct _sOL_SPL_I2CREAD_HDREQ {
    unsigned char count;
    OL_I2CREAD entries[255];
} _sOL_SPL_I2CREAD_HDREQ;

typedef struct _sOL_SPL_I2CREAD_HDRES {
    unsigned char head;
    unsigned char data[255 * 255];
} _sOL_SPL_I2CREAD_HDRES;

// Entries: byte0, byte1, byte2, data length d, then d data bytes; one after another.
typedef struct _sOL_SPL_I2CWRITE_HDREQ {
    unsigned char count;
    unsigned char entries[255 * 259];
} _sOL_SPL_I2CWRITE_HDREQ;

// Access-list headers: the count, then a pointer to the entries area.
typedef struct _sOL_SPL_FWIF_I2CREAD_HDREQ {
    unsigned char count;
    OL_I2CREAD* entries;
} _sOL_SPL_FWIF_I2CREAD_HDREQ;

typedef struct _sOL_SPL_FWIF_I2CWRITE_HDREQ {
    unsigned char count;
    unsigned char* entries;
} _sOL_SPL_FWIF_I2CWRITE_HDREQ;

typedef struct _sOL_SPL_I2CREAD_FWIF_HDRES {
    unsigned char head;
    unsigned char* data; // destination of the bytes read, in list order
} _sOL_SPL_I2CREAD_FWIF_HDRES;

#pragma pack(pop)

// I2C write descriptor of OL_PushWriteI2cAccess, passed by value: its three leading bytes and
// data length become the entry's four header bytes. Not a wire record: natural alignment, so
// data sits at offset 8 on 64-bit systems (16 bytes in all) and at 4 on 32-bit ones (8 bytes).
typedef struct OL_FWIF_I2CWRITE {
    unsigned char byte0;
    unsigned char byte1;
    unsigned char byte2;
    unsigned char dataLength;
    unsigned char* data; // read only during the Push
} OL_FWIF_I2CWRITE;

OLVANTRA_API int OL_FwInterface_ReadRegister(void* session, _sOL_SPL_READ_REGISTER_HDREQ* request,
                                             _sOL_SPL_READ_REGISTER_HDRES* response);
OLVANTRA_API int OL_FwInterface_WriteRegister(void* session,
                                              _sOL_SPL_WRITE_REGISTER_HDREQ* request);
OLVANTRA_API int OL_FwInterface_GetProtocolVersion(void* session,
                                                   _sOL_SPL_GET_PROTOCOL_VERSION_HDRES* version);
OLVANTRA_API int OL_FwInterface_I2C_Read(void* session, _sOL_SPL_I2CREAD_HDREQ* request,
                                         _sOL_SPL_I2CREAD_HDRES* response, OL_ULONG responseLength,
                                         OL_ULONG* bytesRead);
OLVANTRA_API int OL_FwInterface_I2C_Write(void* session, _sOL_SPL_I2CWRITE_HDREQ* request,
                                          OL_ULONG length);

// Access lists. Push and Free take only a list that the matching Alloc returned: such a list
// keeps the capacity it was made with just before the record, which a record laid out by the
// caller (a register write request sent with OL_FwInterface_WriteRegister) does not have.
OLVANTRA_API _sOL_SPL_WRITE_REGISTER_HDREQ* OL_PushWriteAlloc(unsigned char capacity);
OLVANTRA_API void OL_PushWriteFree(_sOL_SPL_WRITE_REGISTER_HDREQ** list);
OLVANTRA_API OL_LONG OL_PushWriteAccess(_sOL_SPL_WRITE_REGISTER_HDREQ* list, unsigned char byte0,
                                        unsigned short word1, unsigned char byte3,
                                        unsigned char capacity);
OLVANTRA_API _sOL_SPL_FWIF_I2CREAD_HDREQ* OL_PushReadI2cAlloc(unsigned char capacity);
OLVANTRA_API void OL_PushReadI2cFree(_sOL_SPL_FWIF_I2CREAD_HDREQ** list);
OLVANTRA_API OL_LONG OL_PushReadI2cAccess(_sOL_SPL_FWIF_I2CREAD_HDREQ* list, OL_I2CREAD access,
                                          unsigned char capacity);
OLVANTRA_API _sOL_SPL_FWIF_I2CWRITE_HDREQ* OL_PushWriteI2cAlloc(unsigned char capacity);
OLVANTRA_API void OL_PushWriteI2cFree(_sOL_SPL_FWIF_I2CWRITE_HDREQ** list);
OLVANTRA_API OL_LONG OL_PushWriteI2cAccess(_sOL_SPL_FWIF_I2CWRITE_HDREQ* list,
                                           OL_FWIF_I2CWRITE access, unsigned char capacity);

OLVANTRA_API OL_LONG OL_WriteI2c(void* session, _sOL_SPL_FWIF_I2CWRITE_HDREQ* list);
OLVANTRA_API OL_LONG OL_ReadI2c(void* session, _sOL_SPL_FWIF_I2CREAD_HDREQ* list,
                                _sOL_SPL_I2CREAD_FWIF_HDRES result);

// ---------------------------------------------------------------------------------------------
// Record sizes and layouts
// ---------------------------------------------------------------------------------------------

static_assert(sizeof(OL_ULONG) == 4 && sizeof(OL_LONG) == 4, "32-bit API integers");
static_assert(sizeof(_sOL_VT_API_VERSION) == 4, "_sOL_VT_API_VERSION");
static_assert(sizeof(eDeviceLockGroup) == 4, "eDeviceLockGroup");
static_assert(sizeof(sOL_TunerParam) == 16, "sOL_TunerParam");
static_assert(sizeof(sOL_TunerProperties) == 28, "sOL_TunerProperties");
static_assert(sizeof(sOL_TunerStatus) == 2, "sOL_TunerStatus");
static_assert(sizeof(sOL_FilterProperties) == 4, "sOL_FilterProperties");
static_assert(sizeof(sOL_IntelligentProperties) == 4, "sOL_IntelligentProperties");
static_assert(sizeof(sOL_AutoDescramblerParam) == 1, "sOL_AutoDescramblerParam");
static_assert(sizeof(sOL_DescramblerProperties) == 3, "sOL_DescramblerProperties");
static_assert(sizeof(sOL_SmartCardProperties) == 11, "sOL_SmartCardProperties");
static_assert(sizeof(sOL_SmartCardReaderParameters) == 24, "sOL_SmartCardReaderParameters");
static_assert(offsetof(sOL_SmartCardReaderParameters, param2) == 8, "param2");
static_assert(offsetof(sOL_SmartCardReaderParameters, param7) == 16, "param7");
static_assert(offsetof(sOL_SmartCardReaderParameters, param9) == 20, "param9");
static_assert(offsetof(sOL_DiseqcMasterCommand, messageLength) == 3, "messageLength");
static_assert(offsetof(sOL_DiseqcSlaveCommand, replyLength) == 1, "replyLength");
static_assert(offsetof(sOL_ProfileFilterParam, length) == 1, "length");
static_assert(sizeof(_sOL_SPL_READ_REGISTER_ENTRY) == 2, "register read entry");
static_assert(sizeof(_sOL_SPL_READ_REGISTER_HDREQ) == 511, "_sOL_SPL_READ_REGISTER_HDREQ");
static_assert(sizeof(_sOL_SPL_READ_REGISTER_HDRES) == 256, "_sOL_SPL_READ_REGISTER_HDRES");
static_assert(sizeof(_sOL_SPL_WRITE_REGISTER_ENTRY) == 4, "register write entry");
static_assert(offsetof(_sOL_SPL_WRITE_REGISTER_ENTRY, word1) == 1, "word1");
static_assert(offsetof(_sOL_SPL_WRITE_REGISTER_ENTRY, byte3) == 3, "byte3");
static_assert(sizeof(_sOL_SPL_WRITE_REGISTER_HDREQ) == 1021, "_sOL_SPL_WRITE_REGISTER_HDREQ");
static_assert(sizeof(_sOL_SPL_GET_PROTOCOL_VERSION_HDRES) == 2, "protocol version");
static_assert(sizeof(OL_I2CREAD) == 4, "OL_I2CREAD");
static_assert(sizeof(_sOL_SPL_I2CREAD_HDREQ) == 1021, "_sOL_SPL_I2CREAD_HDREQ");
static_assert(sizeof(_sOL_SPL_I2CREAD_HDRES) == 1 + 255 * 255, "_sOL_SPL_I2CREAD_HDRES");
static_assert(sizeof(_sOL_SPL_I2CWRITE_HDREQ) == 1 + 255 * 259, "_sOL_SPL_I2CWRITE_HDREQ");
static_assert(sizeof(_sOL_SPL_FWIF_I2CREAD_HDREQ) == 1 + sizeof(void*), "I2C read list header");
static_assert(sizeof(_sOL_SPL_FWIF_I2CWRITE_HDREQ) == 1 + sizeof(void*), "I2C write list");
static_assert(sizeof(_sOL_SPL_I2CREAD_FWIF_HDRES) == 1 + sizeof(void*), "I2C read result");
static_assert(offsetof(_sOL_SPL_FWIF_I2CREAD_HDREQ, entries) == 1, "entries");
static_assert(offsetof(_sOL_SPL_FWIF_I2CWRITE_HDREQ, entries) == 1, "entries");
static_assert(offsetof(_sOL_SPL_I2CREAD_FWIF_HDRES, data) == 1, "data");
static_assert(offsetof(OL_FWIF_I2CWRITE, dataLength) == 3, "dataLength");
// The records with a pointer that are not wire records, in natural alignment: the pointer at 8
// and 16 bytes in all on 64-bit systems, at 4 and 8 bytes on 32-bit ones.
static_assert(offsetof(OL_FWIF_I2CWRITE, data) == (sizeof(void*) == 8 ? 8 : 4), "data");
static_assert(sizeof(OL_FWIF_I2CWRITE) == (sizeof(void*) == 8 ? 16 : 8), "OL_FWIF_I2CWRITE");
static_assert(offsetof(sOL_DiseqcMasterCommand, message) == (sizeof(void*) == 8 ? 8 : 4),
              "message");
static_assert(sizeof(sOL_DiseqcMasterCommand) == (sizeof(void*) == 8 ? 16 : 8), "master command");
static_assert(offsetof(sOL_DiseqcSlaveCommand, reply) == (sizeof(void*) == 8 ? 8 : 4), "reply");
static_assert(sizeof(sOL_DiseqcSlaveCommand) == (sizeof(void*) == 8 ? 16 : 8), "slave command");
static_assert(offsetof(sOL_ProfileFilterParam, data) == (sizeof(void*) == 8 ? 8 : 4), "data");
static_assert(sizeof(sOL_ProfileFilterParam) == (sizeof(void*) == 8 ? 16 : 8), "profile filter");

#endif
