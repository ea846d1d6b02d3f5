// Firmware interface internals shared by the commands, the access lists and the batched I2C
// transfers.
#ifndef OLVANTRA_FWIF_INTERNAL_H
#define OLVANTRA_FWIF_INTERNAL_H

#include <cstddef>

#include "OLVantraApi.h"

namespace olv {

// I2C read list entries: the 4-byte image of an OL_I2CREAD (byte0, byte1, byte2, readLength).
constexpr size_t kI2cReadEntrySize = sizeof(OL_I2CREAD);

// I2C write list entries area: the entries in their wire form, back to back in push order,
//   byte0 | byte1 | byte2 | dataLength d | d data bytes
// in one block sized for capacity entries of the longest form (4 + 255 bytes), so every entry
// keeps all its data bytes and later pushes never move an earlier entry.
constexpr size_t kI2cWriteEntryHeader = 4;
constexpr size_t kI2cWriteEntryMax = kI2cWriteEntryHeader + 255;

// Length of the I2C write entry that starts at entry (its header and data).
inline size_t I2cWriteEntryLength(const unsigned char* entry) {
    return kI2cWriteEntryHeader + entry[3];
}

// Length of the first count entries of a write list's entries area, walked in push order.
inline size_t I2cWriteEntriesLength(const unsigned char* entries, unsigned char count) {
    size_t length = 0;
    for (unsigned i = 0; i < count; ++i)
        length += I2cWriteEntryLength(entries + length);
    return length;
}

// A list whose count names entries it has no area for cannot be read.
template <typename List> bool HasEntries(const List* list) {
    return list->count == 0 || list->entries != nullptr;
}

} // namespace olv

#endif
