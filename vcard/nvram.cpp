// The card's non-volatile memory: 64 KiB, addressed by the two location bytes of the transfer
// command (address = location1 << 8 | location2). With the setting OLVANTRA_VCARD_NVRAM the
// memory lives in that file: each transfer reads the file afresh and each write replaces it
// atomically (a temporary file, flushed to disk, renamed over it), under an exclusive lock on
// "<file>.lock", so that processes sharing the file see each other's writes and a crash leaves
// either the old or the new contents.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "device/control_codes.h"
#include "platform/file_replace.h"
#include "vcard/card.h"

namespace vcard {
namespace {

using olvp::FileLock;

bool ReplaceContents(const std::string& file, const Bytes& contents) {
    return olvp::ReplaceFileContents(file, contents.data(), contents.size());
}

// Reads the file as the memory: a missing file is an empty memory (all 0), a shorter one is read
// as far as it goes and the rest is 0. Answers 0, or the error of a file that exists but cannot
// be opened or read: taking such a file for an empty memory would let the next write replace its
// contents with zeros.
int ReadFile(const std::string& file, Bytes* memory) {
    Bytes contents(kNvramSize, 0);
    FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) {
        if (errno != ENOENT) return errno != 0 ? errno : EIO;
        memory->swap(contents);
        return 0;
    }
    std::fread(contents.data(), 1, kNvramSize, in);
    int error = std::ferror(in) != 0 ? (errno != 0 ? errno : EIO) : 0;
    std::fclose(in);
    if (error == 0) memory->swap(contents);
    return error;
}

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
    FileLock lock(card.nvramFile);
    if (!lock.held()) return Refuse("NVRAM: cannot lock %s.lock", card.nvramFile.c_str());
    Bytes memory;
    if (int error = ReadFile(card.nvramFile, &memory))
        return Refuse("NVRAM: cannot read %s: %s", card.nvramFile.c_str(), std::strerror(error));
    if (operation == 0) return command.Answer(memory.data() + address, readLength);
    std::memcpy(memory.data() + address, in + 5, writeLength);
    if (!ReplaceContents(card.nvramFile, memory))
        return Refuse("NVRAM: cannot replace %s: %s", card.nvramFile.c_str(), std::strerror(errno));
    return kDone;
}

} // namespace

bool HandleNvramCommand(Card& card, const Command& command, int* result) {
    if (command.code != olv::code::kNvramTransfer) return false;
    *result = Transfer(card, command);
    return true;
}

} // namespace vcard
