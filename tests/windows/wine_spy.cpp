// The spy under wine: OLDeviceManager.dll of the spy, in a folder of its own beside the stand-in
// device manager renamed OLDeviceManagerReal.dll and OLVantraApi.dll, as an application installs
// them. Through the spy: a session of the device manager's functions on the virtual card (card
// tracking completed by the card's removal, a keyword for a descrambler never allocated,
// refused, a second tracking request cancelled by the close), then OLVantraApi.dll unchanged on
// the virtual card registered in Wine's SetupAPI (wine_tests.exe --register-virtual-card runs
// first). The recording holds every event and no keyword; replayed by the stand-in
// (OLVANTRA_REPLAY), the first session gives its results again. Prints each failed check and
// ends with "N passed, N failed".
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "OLVantraApi.h"

namespace {

int passed = 0;
int failed = 0;

bool Check(bool ok, int line, const std::string& what) {
    if (ok) {
        ++passed;
        return true;
    }
    ++failed;
    std::printf("FAIL line %d: %s\n", line, what.c_str());
    return false;
}
#define CHECK(condition, what) Check((condition), __LINE__, (what))

using OpenFunction = int (*)(const char*, void**);
using SendFunction = int (*)(void*, unsigned long, void*, unsigned long, void*, unsigned long,
                             unsigned long*, void*);
using CloseFunction = int (*)(void*);
using InsertFunction = int (*)(int);

struct DeviceManager {
    OpenFunction open;
    SendFunction send;
    CloseFunction close;
};

template <typename T> T Find(HMODULE module, const char* name) {
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

DeviceManager Of(HMODULE module) {
    return {Find<OpenFunction>(module, "OL_OpenDevice"),
            Find<SendFunction>(module, "OL_SendCommandToDevice"),
            Find<CloseFunction>(module, "OL_CloseDevice")};
}

const char kCardPath[] = "\\\\?\\root#olvcard#0000#{51275229-0ed0-41f8-9b56-0d9395788723}";
constexpr unsigned long kCardTracking = 0x22233C;
constexpr unsigned long kKeyword = 0x2222D0;

// The virtual card's control function, in the stand-in device manager the spy loaded.
int SetCardInserted(int inserted) {
    HMODULE real = GetModuleHandleA("OLDeviceManagerReal.dll");
    auto insert = real != nullptr ? Find<InsertFunction>(real, "OLVC_SetCardInserted") : nullptr;
    return insert != nullptr ? insert(inserted) : -1;
}

// The session; what the application saw, one line an event.
std::string Session(const DeviceManager& dm) {
    auto insert = SetCardInserted;
    std::string seen;
    auto note = [&seen](const char* format, unsigned long long a, unsigned long long b = 0) {
        char line[128];
        std::snprintf(line, sizeof line, format, a, b);
        seen += line;
        seen += '\n';
    };
    void* handle = nullptr;
    int result = dm.open(kCardPath, &handle);
    note("open %llu", result);
    unsigned char reader[1] = {0};
    unsigned long count = 0;
    OVERLAPPED first{}, second{};
    first.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    second.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    result = dm.send(handle, kCardTracking, reader, 1, nullptr, 0, &count, &first);
    note("tracking %llu, status %llX", result, first.Internal);
    Sleep(50);
    insert(0);
    DWORD waited = WaitForSingleObject(first.hEvent, 5000);
    note("removed: wait %llu, status %llX", waited, first.Internal);
    unsigned char keyword[11] = {0x00, 0x08, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x00};
    result = dm.send(handle, kKeyword, keyword, sizeof keyword, nullptr, 0, &count, nullptr);
    note("keyword %llu", result);
    result = dm.send(handle, kCardTracking, reader, 1, nullptr, 0, &count, &second);
    note("tracking %llu, status %llX", result, second.Internal);
    note("close %llu", dm.close(handle));
    waited = WaitForSingleObject(second.hEvent, 5000);
    note("at close: wait %llu, status %llX", waited, second.Internal);
    insert(1);
    CloseHandle(first.hEvent);
    CloseHandle(second.hEvent);
    return seen;
}

// The decorated names OLVantraApi.dll exports, from the checked-in list of this architecture.
const char* const kExportNames[] = {
#include "exports.inc"
};

// The export of the function name of OLVantraApi.dll, typed as the header declares it.
template <typename T> T Export(HMODULE api, const char* name) {
    std::string prefix = std::string("?") + name + "@@";
    for (const char* decorated : kExportNames)
        if (std::strncmp(decorated, prefix.c_str(), prefix.size()) == 0)
            return Find<T>(api, decorated);
    return nullptr;
}
#define API(name) Export<decltype(&name)>(api, #name)

// OLVantraApi.dll unchanged over the spy: the virtual card (registered in Wine's SetupAPI, the
// only interface) opened, its tuners counted, closed.
void ThroughTheLibrary() {
    HMODULE api = LoadLibraryA("OLVantraApi.dll");
    if (!CHECK(api != nullptr, "OLVantraApi.dll does not load")) return;
    auto open = API(OL_VTOpenInterfaceSession);
    auto tuners = API(OL_VTGetTunerNumber);
    auto close = API(OL_VTCloseInterfaceSession);
    if (CHECK(open != nullptr && tuners != nullptr && close != nullptr, "exports not found")) {
        void* session = nullptr;
        unsigned char count = 0;
        CHECK(open(0, &session) == 1, "OL_VTOpenInterfaceSession through the spy");
        CHECK(tuners(session, &count) == 1 && count == 2, "OL_VTGetTunerNumber through the spy");
        CHECK(close(session) == 1, "OL_VTCloseInterfaceSession through the spy");
    }
    FreeLibrary(api);
}

} // namespace

int main() {
    char folder[MAX_PATH];
    DWORD length = GetTempPathA(MAX_PATH, folder);
    std::string recording = std::string(folder, length) + "olv_spy_recording.jsonl";
    DeleteFileA(recording.c_str());
    _putenv_s("OLVANTRA_SPY_RECORD", recording.c_str());

    HMODULE spy = LoadLibraryA("OLDeviceManager.dll");
    if (!CHECK(spy != nullptr, "the spy does not load")) {
        std::printf("%d passed, %d failed\n", passed, failed);
        return 1;
    }
    std::string recorded = Session(Of(spy));
    CHECK(recorded == "open 0\ntracking 0, status 103\nremoved: wait 0, status 0\nkeyword 1\n"
                      "tracking 0, status 103\nclose 0\nat close: wait 0, status C0000120\n",
          "the session through the spy:\n" + recorded);
    HMODULE real = GetModuleHandleA("OLDeviceManagerReal.dll");
    CHECK(real != nullptr && real != spy, "the spy did not load OLDeviceManagerReal.dll");
    CHECK(GetProcAddress(spy, "OLVC_SetCardInserted") == nullptr,
          "the spy exports more than the three functions");

    ThroughTheLibrary();

    std::ifstream file(recording, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    for (const char* event :
         {"\"event\":\"open\",\"session\":1,\"path\":\"\\\\\\\\?\\\\root#olvcard#",
          "\"code\":\"0x22233C\",\"name\":\"OL_CardTracking\",\"in\":\"00\",\"capacity\":0,"
          "\"request\":1,\"pending\":true,\"result\":0",
          "\"event\":\"complete\",\"session\":1,\"request\":1,\"result\":0,\"count\":0",
          "\"in\":\"0008****************00\",\"secret\":\"2+8:",
          "\"event\":\"complete\",\"session\":1,\"request\":2,\"result\":-1073741536,\"count\":0,"
          "\"out\":\"\",\"at_close\":true}",
          "\"event\":\"close\",\"session\":1,\"result\":0}", "\"event\":\"open\",\"session\":2,",
          "\"session\":2,\"code\":\"0x222244\",\"name\":\"OL_VTGetTunerNumber\",\"in\":null,"
          "\"capacity\":1,\"result\":0,\"count\":1,\"out\":\"02\"}",
          "\"event\":\"close\",\"session\":2,\"result\":0}"})
        CHECK(text.find(event) != std::string::npos,
              std::string("the recording lacks ") + event + ":\n" + text);
    CHECK(text.find("1122334455667788") == std::string::npos, "the keyword is in the recording");

    // The stand-in replays the recording: the same results, with no card.
    _putenv_s("OLVANTRA_REPLAY", recording.c_str());
    std::string replayed = real != nullptr ? Session(Of(real)) : std::string();
    CHECK(replayed == recorded, "the replayed session:\n" + replayed);
    DeleteFileA(recording.c_str());
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
