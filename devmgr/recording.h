// Recordings of device-manager sessions (docs/record-replay.md): one JSON object a line, written
// by Recording, read back by the replay backend.
//
// Recording stands between a caller and whatever carries out its commands (a backend of this
// device manager, or another device-manager library for the spy): each open, command, completion
// of an asynchronous request and close is written as it happens, with a time stamp. A command
// that passes a request record is given a record of the recorder's own, so that its completion
// is seen and written before it is handed on to the caller's record.
#ifndef OLVANTRA_DEVMGR_RECORDING_H
#define OLVANTRA_DEVMGR_RECORDING_H

#include <cstddef>
#include <string>
#include <vector>

#include "OLDeviceManager.h"

namespace oldm {

// The shape of Backend::send: carries one command for context.
using SendFunction = int (*)(void* context, OLDM_ULONG controlCode, const unsigned char* in,
                             OLDM_ULONG inLength, unsigned char* out, OLDM_ULONG outLength,
                             OLDM_ULONG* bytesReturned, void* overlapped);

class Recording {
  public:
    // The recording asked for by the settings OLVANTRA_RECORD (the file to create) and
    // OLVANTRA_RECORD_CARD_DATA ("full": card command bytes in the clear), read once; null when
    // none is asked for or the file cannot be created (said on standard error). The spy names
    // its own file setting, so that a device manager it forwards to records nothing of its own.
    static Recording* FromSettings(const char* fileSetting = "OLVANTRA_RECORD");

    // Creates a new file (never an existing one, never through a symbolic link), readable and
    // writable by its owner only. Null, with the reason in *error, when it cannot be made.
    static Recording* Create(const char* path, bool fullCardData, std::string* error);

    // handle: the new session's handle, ignored unless result is 0.
    void Open(const char* path, void* handle, int result);

    // Carries the command through send(context, ...) and writes it. Blocks named with a null
    // pointer must come with length 0; bytesReturned is never null (countGiven says whether the
    // caller passed a count).
    int Send(SendFunction send, void* context, void* handle, OLDM_ULONG controlCode,
             const unsigned char* in, OLDM_ULONG inLength, unsigned char* out, OLDM_ULONG outLength,
             OLDM_ULONG* bytesReturned, bool countGiven, void* overlapped);

    // Carries the close through close(context); then waits (a little while at most) for the
    // requests still in progress, whose completions the close brings, and writes the close.
    int Close(void* handle, int (*close)(void* context), void* context);

    struct Pending; // a request in progress, defined by recording.cpp

  private:
    struct State;
    explicit Recording(State* state) : state_(state) {}
    State* state_;
};

// Hex digits of a block, upper-case, two a byte, no separator.
std::string HexOf(const unsigned char* bytes, size_t length);
// The bytes of hex digits (upper or lower case, two a byte); false when text is not that.
bool BytesOfHex(const std::string& text, std::vector<unsigned char>* bytes);

} // namespace oldm

#endif
