// Firmware-interface commands. The caller's records are the command's blocks, used in place;
// the block lengths come from their count bytes (or the caller), nothing is copied.
//
//   operation                  code      input block                output block
//   ReadRegister               0x222042  request, 2 x count + 1     response, count + 1
//   WriteRegister              0x222045  request, 4 x count + 1     none
//   GetProtocolVersion         0x22204A  none                       version, 2
//   I2C_Read (byte count)      0x22204E  request, 4 x count + 1     response, responseLength
//   I2C_Write                  0x222051  request, length            none
//
// The handle is passed on untested.
#include "device/call.h"
#include "fwif/internal.h"

using olv::Block;

namespace {
OL_ULONG WireLength(unsigned char count, size_t entrySize) {
    return static_cast<OL_ULONG>(entrySize * count + 1);
}
} // namespace

int OL_FwInterface_ReadRegister(void* session, _sOL_SPL_READ_REGISTER_HDREQ* request,
                                _sOL_SPL_READ_REGISTER_HDRES* response) {
    if (!olv::AllPresent(request, response)) return 0;
    return olv::Send(session, olv::code::kFwReadRegister,
                     Block{request, WireLength(request->count, 2)},
                     Block{response, WireLength(response->count, 1)});
}

int OL_FwInterface_WriteRegister(void* session, _sOL_SPL_WRITE_REGISTER_HDREQ* request) {
    if (!olv::AllPresent(request)) return 0;
    return olv::Send(session, olv::code::kFwWriteRegister,
                     Block{request, WireLength(request->count, 4)});
}

int OL_FwInterface_GetProtocolVersion(void* session, _sOL_SPL_GET_PROTOCOL_VERSION_HDRES* version) {
    if (!olv::AllPresent(version)) return 0;
    return olv::Send(session, olv::code::kFwGetProtocolVersion, olv::NoBlock(), olv::Out(version));
}

int OL_FwInterface_I2C_Read(void* session, _sOL_SPL_I2CREAD_HDREQ* request,
                            _sOL_SPL_I2CREAD_HDRES* response, OL_ULONG responseLength,
                            OL_ULONG* bytesRead) {
    if (!olv::AllPresent(request, response) || responseLength == 0 || bytesRead == nullptr)
        return 0;
    return olv::SendCommand(session, olv::code::kFwI2cRead, request,
                            WireLength(request->count, olv::kI2cReadEntrySize), response,
                            responseLength, bytesRead, nullptr);
}

int OL_FwInterface_I2C_Write(void* session, _sOL_SPL_I2CWRITE_HDREQ* request, OL_ULONG length) {
    if (!olv::AllPresent(request) || length == 0) return 0;
    return olv::Send(session, olv::code::kFwI2cWrite, Block{request, length});
}
