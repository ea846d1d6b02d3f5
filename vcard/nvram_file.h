// The file that keeps the virtual card's NVRAM (the setting OLVANTRA_VCARD_NVRAM): what may be
// used as one. Header-only, so that olvt can say why the card refuses a file.
#ifndef OLVANTRA_VCARD_NVRAM_FILE_H
#define OLVANTRA_VCARD_NVRAM_FILE_H

#include <cstddef>
#include <string>

#include "platform/file_replace.h"

namespace vcard {

constexpr size_t kNvramSize = 64 * 1024;

// Resolves the NVRAM file once (platform/file_replace.h) and checks it: a regular file of 65536
// bytes, an empty one or none yet (all 0). Any other size is not an NVRAM file and is refused
// rather than cut or padded. False with the reason.
inline bool CheckNvramFile(const std::string& file, olvp::KeptFile& kept, std::string& reason) {
    if (!olvp::ResolveKeptFile(file, kept, reason)) return false;
    if (kept.exists && kept.size != 0 && kept.size != kNvramSize) {
        reason = std::to_string(kept.size) + " bytes, not " + std::to_string(kNvramSize) +
                 " (not an NVRAM file; left as it is)";
        return false;
    }
    return true;
}

} // namespace vcard

#endif
