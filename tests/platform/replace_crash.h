// For the crash tests of the file replacement (platform/file_replace.h): a child process that
// kills itself (SIGKILL) at one step of its next replacement of a file, as a crash there would.
//   "mid-write"      the temporary file holds a torn copy (the first half of the file's bytes)
//   "written"        every new byte is in the temporary file, not yet flushed
//   "before-rename"  the temporary file is flushed and closed; the rename is next
#ifndef OLVANTRA_TESTS_PLATFORM_REPLACE_CRASH_H
#define OLVANTRA_TESTS_PLATFORM_REPLACE_CRASH_H

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/standin_test.h"

namespace olvcrash {

struct Armed {
    int step = -1;
    std::string file; // the file being replaced, for the torn copy
};

inline Armed& Arm() {
    static Armed armed;
    return armed;
}

inline void KillAtStep(int step, const char* temporary) {
    if (step != Arm().step) return;
    if (step == OLVP_REPLACE_TEMPORARY_CREATED) {
        std::ifstream in(Arm().file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(temporary, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    std::raise(SIGKILL);
}

// Arms the kill at the named step of the next replacement of file; false for an unknown name.
inline bool KillAtReplaceStep(const std::string& name, const std::string& file) {
    if (name == "mid-write")
        Arm().step = OLVP_REPLACE_TEMPORARY_CREATED;
    else if (name == "written")
        Arm().step = OLVP_REPLACE_TEMPORARY_WRITTEN;
    else if (name == "before-rename")
        Arm().step = OLVP_REPLACE_BEFORE_RENAME;
    else
        return false;
    Arm().file = file;
    OLVP_TestSetReplaceHook(&KillAtStep);
    return true;
}

} // namespace olvcrash

#endif
