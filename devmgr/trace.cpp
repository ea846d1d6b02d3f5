#include "devmgr/trace.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "devmgr/backend.h"
#include "devmgr/redact.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace oldm {
namespace {

struct CodeName {
    OLDM_ULONG code;
    const char* name;
};

constexpr CodeName kNames[] = {
    {0x222042, "OL_FwInterface_ReadRegister"},
    {0x222045, "OL_FwInterface_WriteRegister"},
    {0x22204A, "OL_FwInterface_GetProtocolVersion"},
    {0x22204E, "OL_FwInterface_I2C_Read"},
    {0x222051, "OL_FwInterface_I2C_Write"},
    {0x222218, "NVRAM transfer"},
    {0x222240, "OL_VTTunerInit"},
    {0x222244, "OL_VTGetTunerNumber"},
    {0x222248, "OL_VTGetTunerAndLnbProperties"},
    {0x22224C, "OL_VTSetTuner"},
    {0x222250, "OL_VTGetTunerStatus"},
    {0x222254, "OL_VTGetSignalLevelAndQuality"},
    {0x22225C, "OL_VTGetDiseqcType"},
    {0x222260, "OL_VTExtDiseqcCommand"},
    {0x222264, "OL_VTSetLnbFrequency"},
    {0x222268, "OL_VTTunerSetPower"},
    {0x22226C, "OL_VTSetTunerFi"},
    {0x222270, "OL_VTSetLnb22Khz"},
    {0x222274, "OL_VTTunerGetPower"},
    {0x222280, "OL_VTGetFilterNumber"},
    {0x222284, "OL_VTGetOrlemIntelligentProperties"},
    {0x222288, "OL_VTGetFilterProperties"},
    {0x22228C, "OL_VTAllocFilter"},
    {0x222290, "OL_VTFreeFilter"},
    {0x222298, "OL_VTModifyFilterParam"},
    {0x22229C, "OL_VTStartStopFilter start"},
    {0x2222A0, "OL_VTStartStopFilter stop"},
    {0x2222A4, "OL_VTStartStopProfileFilter start"},
    {0x2222A8, "OL_VTStartStopProfileFilter stop"},
    {0x2222AC, "OL_VTSetProfileFilter"},
    {0x2222B0, "OL_VTSetAutoDescrambler"},
    {0x2222B4, "OL_VTExtendTransportPipe"},
    {0x2222C0, "OL_VTGetDescramblerNumber"},
    {0x2222C4, "OL_VTGetDescramblerProperties"},
    {0x2222C8, "OL_VTAllocDescrambler"},
    {0x2222CC, "OL_VTFreeDescrambler"},
    {0x2222D0, "OL_VTSetDescramblerKeyword"},
    {0x222328, "smart-card access lock"},
    {0x222338, "reader exchange"},
    {0x22233C, "OL_CardTracking"},
    {0x222344, "OL_GetSmartCardPosition"},
    {0x222822, "OL_VTReadStream"},
    {0x22286E, "OL_VTPrivateGetBlockManagerState"},
};

// At most this many bytes of a block are printed (a run of secret bytes counts as one).
constexpr size_t kShownBytes = 64;

// A line is written whole or not at all: at most what a pipe takes in one write.
constexpr size_t kMaxLine = 4096;

struct Sink {
    std::mutex lock;
    bool enabled = false;
    SecretRule secrets;
    unsigned long dropped = 0; // lines not written since the last one that was
#if defined(_WIN32)
    FILE* file = nullptr;
#else
    int descriptor = -1;
    bool shared = false; // standard error: not ours to make non-blocking
#endif
};

#if !defined(_WIN32)
const char* OpenProblem(int error) {
    switch (error) {
    case ENXIO:
        return "a FIFO with no reader";
    case ELOOP:
        return "a symbolic link, which the trace does not follow";
    default:
        return std::strerror(error);
    }
}

// Opens the trace file: appended to, created 0600, never through a symbolic link at its name,
// never waiting for a FIFO's reader. Regular files, FIFOs and character devices only.
int OpenTraceFile(const char* path) {
    int descriptor =
        ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        std::fprintf(stderr, "OLDeviceManager: cannot open trace file %s: %s; no trace\n", path,
                     OpenProblem(errno));
        return -1;
    }
    struct stat status;
    if (::fstat(descriptor, &status) != 0 ||
        !(S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode))) {
        std::fprintf(stderr,
                     "OLDeviceManager: cannot open trace file %s: not a file, FIFO or character "
                     "device; no trace\n",
                     path);
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// One write that neither blocks nor raises SIGPIPE: a reader that left gives EPIPE, and the
// SIGPIPE the write raised for this thread is taken back before the thread's mask is restored.
bool WriteLine(const Sink& sink, const char* text, size_t length) {
    if (sink.shared) {
        struct pollfd ready = {sink.descriptor, POLLOUT, 0};
        if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) return false;
    }
    sigset_t pipe, saved, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &saved);
    sigpending(&pending);
    bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t written;
    do {
        written = ::write(sink.descriptor, text, length);
    } while (written < 0 && errno == EINTR);
    if (written < 0 && errno == EPIPE && !alreadyPending) {
        const struct timespec now = {0, 0};
        while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return written == static_cast<ssize_t>(length);
}
#endif

// The sink, made at the first trace line. Made under a lock of its own rather than as a static
// local, so that fork() can wait for a making in progress (devmgr/fork.cpp).
std::mutex sinkMaking;
std::atomic<Sink*> theSink{nullptr};

Sink* MakeSink() {
    auto* s = new Sink;
    const char* setting = std::getenv("OLVANTRA_TRACE");
    if (setting == nullptr || *setting == '\0' || std::strcmp(setting, "0") == 0) return s;
    const char* cardData = std::getenv("OLVANTRA_TRACE_CARD_DATA");
    s->secrets.cardDataInFull = cardData != nullptr && std::strcmp(cardData, "full") == 0;
    bool toStderr = std::strcmp(setting, "1") == 0 || std::strcmp(setting, "stderr") == 0;
#if defined(_WIN32)
    s->file = toStderr ? stderr : std::fopen(setting, "a");
    if (s->file == nullptr) {
        std::fprintf(stderr, "OLDeviceManager: cannot open trace file %s\n", setting);
        return s;
    }
#else
    s->shared = toStderr;
    s->descriptor = toStderr ? STDERR_FILENO : OpenTraceFile(setting);
    if (s->descriptor < 0) return s;
#endif
    s->enabled = true;
    return s;
}

Sink& TheSink() {
    Sink* sink = theSink.load(std::memory_order_acquire);
    if (sink != nullptr) return *sink;
    std::lock_guard<std::mutex> making(sinkMaking);
    sink = theSink.load(std::memory_order_relaxed);
    if (sink == nullptr) {
        sink = MakeSink();
        theSink.store(sink, std::memory_order_release);
    }
    return *sink;
}

// Writes one line. A line that cannot be written at once is dropped and counted; the count goes
// out ahead of the next line that is written.
void Emit(const std::string& line) {
    Sink& sink = TheSink();
    std::lock_guard<std::mutex> guard(sink.lock);
    std::string text;
    if (sink.dropped != 0)
        text = "olvt-trace:   note: " + std::to_string(sink.dropped) +
               " trace lines dropped (the trace could not take them at once)\n";
    text += "olvt-trace: " + line;
    if (text.size() >= kMaxLine) text.resize(kMaxLine - 1);
    text += '\n';
#if defined(_WIN32)
    bool written = std::fputs(text.c_str(), sink.file) >= 0 && std::fflush(sink.file) == 0;
#else
    bool written = WriteLine(sink, text.data(), text.size());
#endif
    sink.dropped = written ? 0 : sink.dropped + 1;
}

} // namespace

namespace {
#if !defined(_WIN32)
// fork() while another thread writes a line or makes the sink: the trace's locks are held across
// it, so that the child's first line finds them free. Registered when the library loads, so taken
// after the locks of the device manager and the card, which are taken before the trace's.
void LockTraceForFork() {
    sinkMaking.lock();
    if (Sink* sink = theSink.load(std::memory_order_relaxed)) sink->lock.lock();
}

void UnlockTraceAfterFork() {
    if (Sink* sink = theSink.load(std::memory_order_relaxed)) sink->lock.unlock();
    sinkMaking.unlock();
}

[[maybe_unused]] const int kForkHandled =
    pthread_atfork(LockTraceForFork, UnlockTraceAfterFork, UnlockTraceAfterFork);
#endif
} // namespace

const char* CommandName(OLDM_ULONG controlCode) {
    for (const CodeName& entry : kNames)
        if (entry.code == controlCode) return entry.name;
    return nullptr;
}

std::string FormatInput(OLDM_ULONG controlCode, const unsigned char* in, OLDM_ULONG inLength) {
    if (in == nullptr) return std::string();
    return RedactedHex(in, inLength, SecretInput(TheSink().secrets, controlCode, in, inLength),
                       kShownBytes);
}

bool TraceEnabled() {
    return TheSink().enabled;
}

void TraceOpen(const char* path, const char* backendName, int status) {
    if (!TraceEnabled()) return;
    char line[512];
    std::snprintf(line, sizeof line, "open %s -> %s, status %d", path,
                  backendName != nullptr ? backendName : "no backend serves this path", status);
    Emit(line);
}

void TraceClose(void* handle, const char* backendName, int status) {
    if (!TraceEnabled()) return;
    char line[128];
    std::snprintf(line, sizeof line, "close %p (%s), status %d", handle, backendName, status);
    Emit(line);
}

void TraceCommand(void* handle, const char* backendName, OLDM_ULONG controlCode,
                  const unsigned char* in, OLDM_ULONG inLength, const unsigned char* out,
                  OLDM_ULONG outLength, OLDM_ULONG count, int status) {
    if (!TraceEnabled()) return;
    const char* name = CommandName(controlCode);
    char head[192];
    std::snprintf(head, sizeof head, "%s 0x%06lX handle %p (%s)",
                  name != nullptr ? name : "unknown command",
                  static_cast<unsigned long>(controlCode), handle,
                  backendName != nullptr ? backendName : "refused");
    std::string line = head;
    line += " in[" + std::to_string(inLength) + "] " + FormatInput(controlCode, in, inLength);
    OLDM_ULONG written = out != nullptr ? std::min(count, outLength) : 0;
    line += " | out[" + std::to_string(outLength) + "] ";
    if (status == 0 && written != 0)
        line += RedactedHex(
            out, written, SecretOutput(TheSink().secrets, controlCode, in, inLength, out, written),
            kShownBytes);
    line += " -> result " + std::to_string(status) + ", count " + std::to_string(count);
    Emit(line);
}

void TraceNote(const char* format, ...) {
    if (!TraceEnabled()) return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Emit(std::string("  note: ") + text);
}

} // namespace oldm
