// The null backend: serves paths containing "#olvnull#" and carries out every command at once,
// writing nothing. Benchmarks measure the library's own cost against it.
#include <cstring>

#include "devmgr/backend.h"

namespace oldm {
namespace {

bool ClaimsNullPath(const char* path) {
    return std::strstr(path, "#olvnull#") != nullptr;
}

int OpenNull(const char*, void** context) {
    *context = nullptr;
    return 0;
}

int SendNull(void*, OLDM_ULONG, const unsigned char*, OLDM_ULONG, unsigned char*, OLDM_ULONG,
             OLDM_ULONG*, void*) {
    return 0;
}

int CloseNull(void*) {
    return 0;
}

} // namespace

const Backend kNullBackend = {"null", ClaimsNullPath, OpenNull, SendNull, CloseNull};

} // namespace oldm
