// An application's own declarations of the API, written from its description and not from
// include/OLVantraApi.h: the I2C write descriptor passed by value in natural alignment, the
// byte-packed list headers and read result, the firmware-download callback in the compiler's
// default calling convention and the filter callback __stdcall. The exports are looked up by
// the names the Microsoft toolchain gives these declarations. On the virtual card (opened by its
// index) it pushes I2C write entries by value, writes them to the EEPROM at A0, reads them back
// through a read list, passes a download callback and allocates a filter with a callback.
#include <windows.h>

#include <cstddef>
#include <cstring>

#include "wine_check.h"

namespace {

struct I2cWriteAccess { // natural alignment: data at 8 on x64, at 4 on x86
    unsigned char byte0;
    unsigned char byte1;
    unsigned char byte2;
    unsigned char dataLength;
    unsigned char* data;
};
static_assert(offsetof(I2cWriteAccess, data) == sizeof(void*), "data after the 4 bytes, aligned");

struct I2cReadAccess {
    unsigned char byte0;
    unsigned char byte1;
    unsigned char byte2;
    unsigned char readLength;
};

#pragma pack(push, 1)
struct I2cWriteList {
    unsigned char count;
    unsigned char* entries;
};
struct I2cReadList {
    unsigned char count;
    I2cReadAccess* entries;
};
struct I2cReadResult {
    unsigned char head;
    unsigned char* data;
};
#pragma pack(pop)

typedef void (*DownloadCallback)(void* context, unsigned long position, unsigned char state,
                                 unsigned long total);
typedef void(__stdcall* FilterCallback)(void* context, unsigned long filterHandle,
                                        unsigned char* data, unsigned long length,
                                        unsigned long flags, void* userData);
struct ProfileFilterParam; // only passed by pointer (null) here
struct AutoDescramblerParam;

using OpenSession = unsigned char (*)(unsigned char index, void** session);
using CloseSession = unsigned char (*)(void* session);
using WriteAlloc = I2cWriteList* (*)(unsigned char capacity);
using WritePush = long (*)(I2cWriteList* list, I2cWriteAccess access, unsigned char capacity);
using WriteFree = void (*)(I2cWriteList** list);
using WriteI2c = long (*)(void* session, I2cWriteList* list);
using ReadAlloc = I2cReadList* (*)(unsigned char capacity);
using ReadPush = long (*)(I2cReadList* list, I2cReadAccess access, unsigned char capacity);
using ReadFree = void (*)(I2cReadList** list);
using ReadI2c = long (*)(void* session, I2cReadList* list, I2cReadResult result);
using DownloadFirmware = unsigned char (*)(void* session, unsigned char* data, unsigned long length,
                                           unsigned long flags, unsigned long* progress,
                                           DownloadCallback callback, unsigned long context);
using AllocFilter = unsigned char (*)(
    void* session, unsigned long* filterHandle, unsigned char byte0, unsigned char byte1,
    unsigned short word, unsigned char length, unsigned char* bytesA, unsigned char* bytesB,
    FilterCallback callback, void* callbackContext, unsigned long extra1, unsigned long extra2,
    unsigned char byte4, ProfileFilterParam* profile, unsigned char* profileResult,
    AutoDescramblerParam* automatic, unsigned char* automaticResult);
using FreeFilter = unsigned char (*)(void* session, unsigned long filterHandle);

// The names the Microsoft toolchain gives the declarations above (a pointer is PEA on x64, PA on
// x86).
// The filter callback's convention is G (__stdcall) on x86; x64 has one convention (A).
#if defined(_WIN64)
#define OLV_PTR "PEA"
#define OLV_STDCALL "A"
#else
#define OLV_PTR "PA"
#define OLV_STDCALL "G"
#endif
const char kOpen[] = "?OL_VTOpenInterfaceSession@@YAEE" OLV_PTR OLV_PTR "X@Z";
const char kClose[] = "?OL_VTCloseInterfaceSession@@YAE" OLV_PTR "X@Z";
const char kWriteAlloc[] = "?OL_PushWriteI2cAlloc@@YA" OLV_PTR "U_sOL_SPL_FWIF_I2CWRITE_HDREQ@@E@Z";
const char kWritePush[] =
    "?OL_PushWriteI2cAccess@@YAJ" OLV_PTR "U_sOL_SPL_FWIF_I2CWRITE_HDREQ@@UOL_FWIF_I2CWRITE@@E@Z";
const char kWriteFree[] =
    "?OL_PushWriteI2cFree@@YAX" OLV_PTR OLV_PTR "U_sOL_SPL_FWIF_I2CWRITE_HDREQ@@@Z";
const char kWrite[] = "?OL_WriteI2c@@YAJ" OLV_PTR "X" OLV_PTR "U_sOL_SPL_FWIF_I2CWRITE_HDREQ@@@Z";
const char kReadAlloc[] = "?OL_PushReadI2cAlloc@@YA" OLV_PTR "U_sOL_SPL_FWIF_I2CREAD_HDREQ@@E@Z";
const char kReadPush[] =
    "?OL_PushReadI2cAccess@@YAJ" OLV_PTR "U_sOL_SPL_FWIF_I2CREAD_HDREQ@@UOL_I2CREAD@@E@Z";
const char kReadFree[] =
    "?OL_PushReadI2cFree@@YAX" OLV_PTR OLV_PTR "U_sOL_SPL_FWIF_I2CREAD_HDREQ@@@Z";
const char kRead[] = "?OL_ReadI2c@@YAJ" OLV_PTR "X" OLV_PTR
                     "U_sOL_SPL_FWIF_I2CREAD_HDREQ@@U_sOL_SPL_I2CREAD_FWIF_HDRES@@@Z";
// The callback parameter P6AX...: default convention (A, __cdecl); __stdcall would be P6G.
const char kDownload[] =
    "?OL_VTDownloadFirmware@@YAE" OLV_PTR "X" OLV_PTR "EKK" OLV_PTR "KP6AX0KEK@ZK@Z";

const char kAllocFilter[] =
    "?OL_VTAllocFilter@@YAE" OLV_PTR "X" OLV_PTR "KEEGE" OLV_PTR "E2P6" OLV_STDCALL
    "X0K2KK0@Z0KKE" OLV_PTR "UsOL_ProfileFilterParam@@2" OLV_PTR "UsOL_AutoDescramblerParam@@2@Z";
const char kFreeFilter[] = "?OL_VTFreeFilter@@YAE" OLV_PTR "XK@Z";

HMODULE module = nullptr;

template <typename T> T Find(const char* name) {
    FARPROC address = GetProcAddress(module, name);
    Check(address != nullptr, __LINE__, "no export %s", name);
    return reinterpret_cast<T>(reinterpret_cast<void*>(address));
}

int callbackCalls = 0;
void Progress(void*, unsigned long, unsigned char, unsigned long) {
    ++callbackCalls;
}
void __stdcall FilterData(void*, unsigned long, unsigned char*, unsigned long, unsigned long,
                          void*) {
    ++callbackCalls;
}

} // namespace

void TestApplicationDeclarations(HMODULE api, unsigned char index) {
    module = api;
    Case("an application's own declarations: the exports by their names");
    auto open = Find<OpenSession>(kOpen);
    auto close = Find<CloseSession>(kClose);
    auto writeAlloc = Find<WriteAlloc>(kWriteAlloc);
    auto writePush = Find<WritePush>(kWritePush);
    auto writeFree = Find<WriteFree>(kWriteFree);
    auto write = Find<WriteI2c>(kWrite);
    auto readAlloc = Find<ReadAlloc>(kReadAlloc);
    auto readPush = Find<ReadPush>(kReadPush);
    auto readFree = Find<ReadFree>(kReadFree);
    auto read = Find<ReadI2c>(kRead);
    auto download = Find<DownloadFirmware>(kDownload);
    auto allocFilter = Find<AllocFilter>(kAllocFilter);
    auto freeFilter = Find<FreeFilter>(kFreeFilter);
    if (!open || !close || !writeAlloc || !writePush || !writeFree || !write || !readAlloc ||
        !readPush || !readFree || !read || !download || !allocFilter || !freeFilter)
        return;

    void* session = nullptr;
    if (!CHECK_EQ(open(index, &session), 1)) return;

    Case(
        "an application's own declarations: I2C writes pushed by value, read back from the EEPROM");
    I2cWriteList* writes = writeAlloc(2);
    I2cReadList* reads = readAlloc(2);
    if (CHECK(writes != nullptr && reads != nullptr)) {
        unsigned char first[3] = {0x11, 0x22, 0x33}, second[2] = {0x44, 0x55};
        CHECK_EQ(writePush(writes, I2cWriteAccess{0xA0, 0x00, 0x40, 3, first}, 2), 0);
        CHECK_EQ(writePush(writes, I2cWriteAccess{0xA0, 0x00, 0x80, 2, second}, 2), 0);
        std::memset(first, 0, sizeof first); // the entries hold copies
        CHECK_EQ(writes->count, 2);
        if (CHECK(writes->entries != nullptr)) {
            const unsigned char expected[] = {0xA0, 0x00, 0x40, 3, 0x11, 0x22, 0x33,
                                              0xA0, 0x00, 0x80, 2, 0x44, 0x55};
            CHECK(std::memcmp(writes->entries, expected, sizeof expected) == 0);
        }
        CHECK_EQ(write(session, writes), 0);

        CHECK_EQ(readPush(reads, I2cReadAccess{0xA0, 0x00, 0x40, 3}, 2), 0);
        CHECK_EQ(readPush(reads, I2cReadAccess{0xA0, 0x00, 0x80, 2}, 2), 0);
        unsigned char back[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        CHECK_EQ(read(session, reads, I2cReadResult{0, back}), 0);
        const unsigned char expected[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0xEE};
        CHECK(std::memcmp(back, expected, sizeof back) == 0);
    }
    writeFree(&writes);
    readFree(&reads);
    CHECK(writes == nullptr && reads == nullptr);

    Case("an application's own declarations: a download callback in the default convention");
    unsigned char image[4] = {1, 2, 3, 4};
    unsigned long progress = 0x5A5A;
    CHECK_EQ(download(session, image, sizeof image, 0, &progress, Progress, 7), 1);
    CHECK_EQ(download(session, image, sizeof image, 0, &progress, nullptr, 7), 0);
    CHECK_EQ(progress, 0x5A5A);

    Case("an application's own declarations: a section filter with a __stdcall callback");
    unsigned long filter = 0;
    unsigned char value[1] = {0x00}, mask[1] = {0xFF};
    unsigned char profileResult = 0xEE, autoResult = 0xEE;
    CHECK_EQ(allocFilter(session, &filter, 1, 0, 0x0000, 1, value, mask, FilterData, nullptr, 0, 0,
                         0, nullptr, &profileResult, nullptr, &autoResult),
             1);
    CHECK(filter != 0);
    CHECK_EQ(freeFilter(session, filter), 1);
    CHECK_EQ(callbackCalls, 0); // neither callback is ever called

    CHECK_EQ(close(session), 1);
}
