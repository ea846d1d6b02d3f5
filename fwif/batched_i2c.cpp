// Batched I2C transfers: an I2C access list flattened into one firmware-interface request.
//   write request   count | per entry: byte0 byte1 byte2 d, then d data bytes (no gaps)
//   read request    count | per entry: byte0 byte1 byte2 readLength
//   read response   one leading byte (not delivered) | the bytes read, in list order
// The list is only read, so it can be carried out again. A working block that cannot be
// allocated means the transfer did not happen: 8000, nothing sent.
#include <cstring>

#include "device/bytes.h"
#include "device/heap.h"
#include "fwif/internal.h"

namespace {
OL_LONG TransferStatus(int carriedOut) {
    return carriedOut != 0 ? OL_STATUS_SUCCESS : OL_STATUS_TRANSFER_FAILED;
}
} // namespace

OL_LONG OL_WriteI2c(void* session, _sOL_SPL_FWIF_I2CWRITE_HDREQ* list) {
    if (list == nullptr || !olv::HasEntries(list)) return OL_STATUS_BAD_ARGUMENT;
    size_t entriesLength = olv::I2cWriteEntriesLength(list->entries, list->count);
    olv::HeapBlock request(1 + entriesLength);
    if (!request.ok()) return OL_STATUS_TRANSFER_FAILED;
    // The entries area holds the entries in their wire form already, back to back.
    olv::LeWriter(request.data(), request.size())
        .u8(list->count)
        .bytes(list->entries, entriesLength);
    return TransferStatus(OL_FwInterface_I2C_Write(
        session, reinterpret_cast<_sOL_SPL_I2CWRITE_HDREQ*>(request.data()),
        static_cast<OL_ULONG>(request.size())));
}

OL_LONG OL_ReadI2c(void* session, _sOL_SPL_FWIF_I2CREAD_HDREQ* list,
                   _sOL_SPL_I2CREAD_FWIF_HDRES result) {
    if (list == nullptr || !olv::HasEntries(list)) return OL_STATUS_BAD_ARGUMENT;
    size_t readLength = 0;
    for (unsigned i = 0; i < list->count; ++i)
        readLength += list->entries[i].readLength;
    unsigned char* destination = result.data;
    if (readLength != 0 && destination == nullptr) return OL_STATUS_BAD_ARGUMENT;

    // One heap block holds the request and, after it, the response: one allocation per transfer.
    const size_t requestLength = 1 + olv::kI2cReadEntrySize * list->count;
    const size_t responseLength = 1 + readLength;
    olv::HeapBlock blocks(requestLength + responseLength);
    if (!blocks.ok()) return OL_STATUS_TRANSFER_FAILED;
    unsigned char* const request = blocks.data();
    unsigned char* const response = blocks.data() + requestLength;
    olv::LeWriter(request, requestLength)
        .u8(list->count)
        .bytes(list->entries, requestLength - 1);
    // Bytes the driver leaves unwritten reach the caller as zeros, never as heap contents.
    std::memset(response, 0, responseLength);

    OL_ULONG bytesRead = 0; // the driver's count is not passed on
    int carriedOut =
        OL_FwInterface_I2C_Read(session, reinterpret_cast<_sOL_SPL_I2CREAD_HDREQ*>(request),
                                reinterpret_cast<_sOL_SPL_I2CREAD_HDRES*>(response),
                                static_cast<OL_ULONG>(responseLength), &bytesRead);
    // After a failed read the destination is left as the caller had it.
    if (carriedOut != 0 && readLength != 0) std::memcpy(destination, response + 1, readLength);
    return TransferStatus(carriedOut);
}
