#include "devmgr/trace.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "devmgr/backend.h"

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

// The keyword command carries the 8 keyword bytes at offsets 2 to 9.
constexpr OLDM_ULONG kKeywordCode = 0x2222D0;
constexpr OLDM_ULONG kKeywordFirst = 2;
constexpr OLDM_ULONG kKeywordEnd = 10;

// At most this many bytes of a block are printed.
constexpr OLDM_ULONG kShownBytes = 64;

struct Sink {
    std::mutex lock;
    FILE* file = nullptr;
    bool enabled = false;
};

Sink& TheSink() {
    static Sink* sink = [] {
        auto* s = new Sink;
        const char* setting = std::getenv("OLVANTRA_TRACE");
        if (setting == nullptr || *setting == '\0' || std::strcmp(setting, "0") == 0) return s;
        if (std::strcmp(setting, "1") == 0 || std::strcmp(setting, "stderr") == 0) {
            s->file = stderr;
        } else {
            s->file = std::fopen(setting, "a");
            if (s->file == nullptr) {
                std::fprintf(stderr, "OLDeviceManager: cannot open trace file %s\n", setting);
                return s;
            }
        }
        s->enabled = true;
        return s;
    }();
    return *sink;
}

std::string Hex(const unsigned char* bytes, OLDM_ULONG length, OLDM_ULONG secretFirst,
                OLDM_ULONG secretEnd) {
    std::string text;
    OLDM_ULONG shown = std::min(length, kShownBytes);
    for (OLDM_ULONG i = 0; i < shown; ++i) {
        char cell[4];
        if (i >= secretFirst && i < secretEnd)
            std::snprintf(cell, sizeof cell, "**");
        else
            std::snprintf(cell, sizeof cell, "%02X", bytes[i]);
        if (!text.empty()) text += ' ';
        text += cell;
    }
    if (shown < length) text += " ...";
    return text;
}

void Emit(const std::string& line) {
    Sink& sink = TheSink();
    std::lock_guard<std::mutex> guard(sink.lock);
    std::fprintf(sink.file, "olvt-trace: %s\n", line.c_str());
    std::fflush(sink.file);
}

} // namespace

const char* CommandName(OLDM_ULONG controlCode) {
    for (const CodeName& entry : kNames)
        if (entry.code == controlCode) return entry.name;
    return nullptr;
}

std::string FormatInput(OLDM_ULONG controlCode, const unsigned char* in, OLDM_ULONG inLength) {
    if (in == nullptr) return std::string();
    bool secret = controlCode == kKeywordCode;
    return Hex(in, inLength, secret ? kKeywordFirst : 0, secret ? kKeywordEnd : 0);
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
    if (status == 0 && written != 0) line += Hex(out, written, 0, 0);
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
