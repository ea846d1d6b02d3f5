// The card's non-volatile memory: 64 KiB, addressed by the two location bytes of the transfer
// command (address = location1 << 8 | location2). With the setting OLVANTRA_VCARD_NVRAM the
// memory lives in that file (vcard/nvram_file.h): each transfer resolves the file once, takes an
// exclusive lock on "<file>.lock" beside its target, reads it afresh and, for a write, replaces it
// atomically (a temporary file, flushed to disk, renamed over it; platform/file_replace.h), so
// that processes sharing the file see each other's writes and a crash leaves either the old or
// the new contents.
#include <cstring>

#include "device/control_codes.h"
#include "vcard/card.h"
#include "vcard/nvram_file.h"

namespace vcard {
namespace {

// Input block: operation (0 read, 1 write), location1, location2, write length, read length,
// the bytes to write. A read answers with read-length bytes.
int Transfer(Card& card, const Command& command) {
    if (command.inLength < 5)
        return Refuse("NVRAM: block of %u bytes, the header has 5",
                      static_cast<unsigned>(command.inLength));
    const unsigned char* in = command.in;
    uint8_t operation = in[0], writeLength = in[3], readLength = in[4];
    uint32_t address = static_cast<uint32_t>(in[1]) << 8 | in[2];
    if (command.inLength != 5u + writeLength)
        return Refuse("NVRAM: write length %u, but the block carries %u data bytes", writeLength,
                      static_cast<unsigned>(command.inLength - 5));
    if (operation > 1) return Refuse("NVRAM: operation %u, 0 reads, 1 writes", operation);
    if ((operation == 0 && writeLength != 0) || (operation == 1 && readLength != 0))
        return Refuse("NVRAM: a %s carries a %s length", operation == 0 ? "read" : "write",
                      operation == 0 ? "write" : "read");
    size_t length = operation == 0 ? readLength : writeLength;
    if (address + length > kNvramSize)
        return Refuse("NVRAM: %zu bytes at %04X run past the end (%zu bytes)", length,
                      static_cast<unsigned>(address), kNvramSize);
    if (operation == 0 && command.outLength < readLength)
        return Refuse("NVRAM: read of %u bytes into an output capacity of %u", readLength,
                      static_cast<unsigned>(command.outLength));

    if (card.nvramFile.empty()) {
        if (operation == 0) return command.Answer(card.nvram.data() + address, readLength);
        std::memcpy(card.nvram.data() + address, in + 5, writeLength);
        return kDone;
    }
    const char* file = card.nvramFile.c_str();
    olvp::KeptFile kept;
    std::string reason;
    if (!CheckNvramFile(card.nvramFile, kept, reason))
        return Refuse("NVRAM: cannot use %s: %s", file, reason.c_str());
    olvp::FileLock lock(kept);
    if (!lock.held())
        return Refuse("NVRAM: cannot lock %s.lock: %s", kept.path.c_str(), lock.reason().c_str());
    // Read under the lock, whatever the file was when resolved: another process may have made it
    // since. A missing or empty file is an empty memory. A file that is there but cannot be read
    // is not: taking it for one would let the next write replace its contents with zeros.
    std::string contents;
    if (!olvp::ReadKeptFile(kept, kNvramSize, contents, reason) && kept.exists)
        return Refuse("NVRAM: cannot read %s: %s", file, reason.c_str());
    if (!contents.empty() && contents.size() != kNvramSize)
        return Refuse("NVRAM: cannot use %s: %zu bytes, not %zu", file, contents.size(),
                      kNvramSize);
    contents.resize(kNvramSize, '\0');
    if (operation == 0)
        return command.Answer(reinterpret_cast<const unsigned char*>(contents.data()) + address,
                              readLength);
    std::memcpy(&contents[address], in + 5, writeLength);
    if (!olvp::ReplaceFileContents(kept, contents.data(), contents.size(), reason))
        return Refuse("NVRAM: cannot replace %s: %s", file, reason.c_str());
    return kDone;
}

} // namespace

bool HandleNvramCommand(Card& card, const Command& command, int* result) {
    if (command.code != olv::code::kNvramTransfer) return false;
    *result = Transfer(card, command);
    return true;
}

} // namespace vcard
