// OL_OpenDevice, OL_SendCommandToDevice and OL_CloseDevice over the backends.
//
// A handle is the address of a session record of this library. Every handle a caller passes is
// looked up among the open sessions, so a stale or made-up handle is refused, never followed.
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_set>

#include "OLDeviceManager.h"
#include "devmgr/backend.h"
#include "devmgr/trace.h"

namespace oldm {
namespace {

struct Session {
    const Backend* backend;
    void* context;
};

const Backend* const kBackends[] = {&kTestBackend, &kVirtualCardBackend, &kNullBackend};

struct SessionTable {
    std::shared_mutex lock;
    std::unordered_set<Session*> open;
};

SessionTable& Sessions() {
    static SessionTable* table = new SessionTable; // outlives every static destructor
    return *table;
}

constexpr int kFailure = 1;

} // namespace

// fork() (devmgr/fork.cpp): the table's lock held across it. The child, whose thread has
// another id and whose lock may still count the parent's waiting threads, makes it anew.
void LockSessionsForFork() {
    Sessions().lock.lock();
}
void UnlockSessionsInParent() {
    Sessions().lock.unlock();
}
void RenewSessionsLockInChild() {
    new (&Sessions().lock) std::shared_mutex;
}

} // namespace oldm

using namespace oldm;

extern "C" OLDM_API int OL_OpenDevice(const char* path, void** handle) {
    if (path == nullptr || handle == nullptr) return kFailure;
    for (const Backend* backend : kBackends) {
        if (!backend->claims(path)) continue;
        void* context = nullptr;
        int status = backend->open(path, &context);
        TraceOpen(path, backend->name, status);
        if (status != 0) return status;
        Session* session = new (std::nothrow) Session{backend, context};
        if (session == nullptr) {
            backend->close(context);
            return kFailure;
        }
        {
            std::unique_lock<std::shared_mutex> guard(Sessions().lock);
            Sessions().open.insert(session);
        }
        *handle = session;
        return 0;
    }
    TraceOpen(path, nullptr, kFailure);
    return kFailure;
}

extern "C" OLDM_API int OL_SendCommandToDevice(void* handle, OLDM_ULONG controlCode, void* in,
                                               OLDM_ULONG inLength, void* out, OLDM_ULONG outLength,
                                               OLDM_ULONG* bytesReturned, void* overlapped) {
    const auto* inBytes = static_cast<const unsigned char*>(in);
    auto* outBytes = static_cast<unsigned char*>(out);
    if (TestBackendArmed())
        TestBackendRecord(handle, controlCode, inBytes, inLength, outBytes, outLength,
                          bytesReturned != nullptr, overlapped);
    // Blocks named with a null pointer are empty, whatever length came with them.
    if (inBytes == nullptr) inLength = 0;
    if (outBytes == nullptr) outLength = 0;

    // The count goes straight to the caller's variable. The test backend may leave it
    // unwritten on purpose; every other backend starts from 0.
    OLDM_ULONG spare = 0;
    OLDM_ULONG* count = bytesReturned != nullptr ? bytesReturned : &spare;
    int status = kFailure;
    const char* backendName = nullptr;
    {
        std::shared_lock<std::shared_mutex> guard(Sessions().lock);
        auto* session = static_cast<Session*>(handle);
        bool known = Sessions().open.count(session) != 0;
        if (known && session->backend != &kTestBackend) {
            backendName = session->backend->name;
            *count = 0;
            status = session->backend->send(session->context, controlCode, inBytes, inLength,
                                            outBytes, outLength, count, overlapped);
        } else if (known || TestBackendArmed()) {
            backendName = kTestBackend.name;
            status = TestBackendAnswer(handle, controlCode, inBytes, inLength, outBytes, outLength,
                                       bytesReturned != nullptr, count, overlapped);
        } else {
            *count = 0;
            TraceNote("no open session has handle %p", handle);
        }
    }
    TraceCommand(handle, backendName, controlCode, inBytes, inLength, outBytes, outLength, *count,
                 status);
    return status;
}

extern "C" OLDM_API int OL_CloseDevice(void* handle) {
    auto* session = static_cast<Session*>(handle);
    {
        std::unique_lock<std::shared_mutex> guard(Sessions().lock);
        if (Sessions().open.erase(session) == 0) {
            TraceNote("close: no open session has handle %p", handle);
            return kFailure;
        }
    }
    int status = session->backend->close(session->context);
    TraceClose(handle, session->backend->name, status);
    delete session;
    return status;
}
