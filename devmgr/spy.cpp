// The spy: a device manager of its own that forwards every call to another device-manager
// library and records it (docs/record-replay.md). The library forwarded to is named by the
// setting OLVANTRA_SPY_LIBRARY; without it, libOLDeviceManager.so.1 elsewhere than Windows and,
// on Windows, OLDeviceManagerReal.dll in the spy's own folder (the spy is installed as
// OLDeviceManager.dll in place of the device manager, which is renamed). The recording goes to
// the new file named by OLVANTRA_SPY_RECORD; without it, calls are forwarded unrecorded.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "OLDeviceManager.h"
#include "devmgr/recording.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace oldm {
namespace {

using OpenFunction = int (*)(const char*, void**);
using CommandFunction = int (*)(void*, OLDM_ULONG, void*, OLDM_ULONG, void*, OLDM_ULONG,
                                OLDM_ULONG*, void*);
using CloseFunction = int (*)(void*);

struct Target {
    OpenFunction open = nullptr;
    CommandFunction send = nullptr;
    CloseFunction close = nullptr;
};

#if defined(_WIN32)
std::string DefaultLibrary() {
    HMODULE self = nullptr;
    char path[MAX_PATH] = "";
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&DefaultLibrary), &self) ||
        GetModuleFileNameA(self, path, sizeof path) == sizeof path)
        return "OLDeviceManagerReal.dll";
    std::string folder(path);
    size_t slash = folder.find_last_of("\\/");
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
    return folder + "OLDeviceManagerReal.dll";
}

template <typename Function> Function Find(void* library, const char* name) {
    return reinterpret_cast<Function>(
        reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name)));
}

void* Load(const std::string& path) {
    return LoadLibraryA(path.c_str());
}

// Whether library is the spy's own module.
bool IsSpy(void* library) {
    HMODULE self = nullptr;
    return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCSTR>(&DefaultLibrary), &self) &&
           self == static_cast<HMODULE>(library);
}
#else
std::string DefaultLibrary() {
    return "libOLDeviceManager.so.1";
}

template <typename Function> Function Find(void* library, const char* name) {
    return reinterpret_cast<Function>(dlsym(library, name));
}

void* Load(const std::string& path) {
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// Whether library is the spy's own object (by the object its functions lie in: the exported
// names may resolve to another object's).
bool IsSpy(void* library) {
    Dl_info self{}, found{};
    void* open = dlsym(library, "OL_OpenDevice");
    return open != nullptr && dladdr(reinterpret_cast<void*>(&DefaultLibrary), &self) != 0 &&
           dladdr(open, &found) != 0 && self.dli_fbase == found.dli_fbase;
}
#endif

// Loaded once, at the first call, and kept for the life of the process.
const Target* Real() {
    static const Target* target = []() -> const Target* {
        const char* setting = std::getenv("OLVANTRA_SPY_LIBRARY");
        std::string path = setting != nullptr && *setting != '\0' ? setting : DefaultLibrary();
        void* library = Load(path);
        static Target found;
        if (library != nullptr) {
            found.open = Find<OpenFunction>(library, "OL_OpenDevice");
            found.send = Find<CommandFunction>(library, "OL_SendCommandToDevice");
            found.close = Find<CloseFunction>(library, "OL_CloseDevice");
        }
        // The spy itself (found under the device manager's name) would forward to itself.
        if (found.open == nullptr || found.send == nullptr || found.close == nullptr ||
            IsSpy(library)) {
            std::fprintf(stderr,
                         "OLDeviceManager spy: %s is not a device manager to forward to "
                         "(not loaded, a function missing, or the spy itself)\n",
                         path.c_str());
            return nullptr;
        }
        return &found;
    }();
    return target;
}

Recording* Recorder() {
    return Recording::FromSettings("OLVANTRA_SPY_RECORD");
}

// One forwarded command: the caller's arguments as given; the recorder passes its own request
// record in place of the caller's.
struct Call {
    void* handle;
    void* in;
    OLDM_ULONG inLength;
    void* out;
    OLDM_ULONG outLength;
    OLDM_ULONG* bytesReturned;
};

int Forward(void* context, OLDM_ULONG controlCode, const unsigned char*, OLDM_ULONG, unsigned char*,
            OLDM_ULONG, OLDM_ULONG* count, void* overlapped) {
    const Call& call = *static_cast<const Call*>(context);
    int status = Real()->send(call.handle, controlCode, call.in, call.inLength, call.out,
                              call.outLength, call.bytesReturned, overlapped);
    *count = call.bytesReturned != nullptr ? *call.bytesReturned : 0;
    return status;
}

constexpr int kFailure = 1;

} // namespace
} // namespace oldm

using namespace oldm;

extern "C" OLDM_API int OL_OpenDevice(const char* path, void** handle) {
    const Target* real = Real();
    if (real == nullptr) return kFailure;
    int status = real->open(path, handle);
    if (Recording* recording = Recorder(); recording != nullptr && path != nullptr)
        recording->Open(path, status == 0 && handle != nullptr ? *handle : nullptr, status);
    return status;
}

extern "C" OLDM_API int OL_SendCommandToDevice(void* handle, OLDM_ULONG controlCode, void* in,
                                               OLDM_ULONG inLength, void* out, OLDM_ULONG outLength,
                                               OLDM_ULONG* bytesReturned, void* overlapped) {
    const Target* real = Real();
    if (real == nullptr) return kFailure;
    Recording* recording = Recorder();
    if (recording == nullptr)
        return real->send(handle, controlCode, in, inLength, out, outLength, bytesReturned,
                          overlapped);
    Call call{handle, in, inLength, out, outLength, bytesReturned};
    OLDM_ULONG count = 0;
    // Recorded as the device manager sees them: a block named with a null pointer is empty.
    return recording->Send(Forward, &call, handle, controlCode,
                           static_cast<const unsigned char*>(in), in != nullptr ? inLength : 0,
                           static_cast<unsigned char*>(out), out != nullptr ? outLength : 0, &count,
                           bytesReturned != nullptr, overlapped);
}

extern "C" OLDM_API int OL_CloseDevice(void* handle) {
    const Target* real = Real();
    if (real == nullptr) return kFailure;
    Recording* recording = Recorder();
    return recording != nullptr ? recording->Close(handle, real->close, handle)
                                : real->close(handle);
}
