// Access lists: caller-owned lists of register writes, I2C reads and I2C writes, built by Push
// and carried out by OL_FwInterface_WriteRegister, OL_ReadI2c and OL_WriteI2c.
//
// Each list is one heap block that starts with a hidden prefix holding the capacity it was
// allocated with; Alloc hands out the record after the prefix and Free steps back over it. The
// record keeps its own layout:
//   register write list   count | capacity entries of byte0, word1 (LE), byte3
//                         (the register write request itself)
//   I2C read/write list   count | entries pointer; the entries area is a block of its own
//                         (I2C read: 4-byte OL_I2CREAD images; I2C write: see fwif/internal.h)
// A Push refuses once the count reaches the smaller of the capacity it is given and the stored
// one, so a larger capacity argument cannot make it write past the list.
#include <cstddef>
#include <cstring>

#include "device/bytes.h"
#include "device/heap.h"
#include "fwif/internal.h"

namespace {

constexpr size_t kPrefixSize = alignof(std::max_align_t); // keeps the record malloc-aligned

// A zeroed record of recordSize bytes after a prefix that remembers capacity; null when the
// memory runs out.
unsigned char* NewList(size_t recordSize, unsigned char capacity) {
    auto* block = static_cast<unsigned char*>(olv::Allocate(kPrefixSize + recordSize));
    if (block == nullptr) return nullptr;
    std::memset(block, 0, kPrefixSize + recordSize);
    block[0] = capacity;
    return block + kPrefixSize;
}

unsigned char StoredCapacity(const void* record) {
    return (static_cast<const unsigned char*>(record) - kPrefixSize)[0];
}

void ReleaseList(void* record) {
    olv::Release(static_cast<unsigned char*>(record) - kPrefixSize);
}

// Room for one more entry under both the caller's capacity and the list's own.
bool HasRoom(const void* record, unsigned char count, unsigned char capacity) {
    return count < capacity && count < StoredCapacity(record);
}

// Header and a zeroed entries area of capacity × entrySize bytes; nothing stays allocated when
// either allocation fails.
template <typename List> List* NewI2cList(unsigned char capacity, size_t entrySize) {
    if (capacity == 0) return nullptr;
    auto* list = reinterpret_cast<List*>(NewList(sizeof(List), capacity));
    if (list == nullptr) return nullptr;
    void* entries = olv::Allocate(entrySize * capacity);
    if (entries == nullptr) {
        ReleaseList(list);
        return nullptr;
    }
    std::memset(entries, 0, entrySize * capacity);
    list->entries = static_cast<decltype(list->entries)>(entries);
    return list;
}

template <typename List> void FreeI2cList(List** list) {
    if (list == nullptr || *list == nullptr) return;
    olv::Release((*list)->entries);
    ReleaseList(*list);
    *list = nullptr;
}

} // namespace

_sOL_SPL_WRITE_REGISTER_HDREQ* OL_PushWriteAlloc(unsigned char capacity) {
    if (capacity == 0) return nullptr;
    return reinterpret_cast<_sOL_SPL_WRITE_REGISTER_HDREQ*>(
        NewList(1 + sizeof(_sOL_SPL_WRITE_REGISTER_ENTRY) * capacity, capacity));
}

void OL_PushWriteFree(_sOL_SPL_WRITE_REGISTER_HDREQ** list) {
    if (list == nullptr || *list == nullptr) return;
    ReleaseList(*list);
    *list = nullptr;
}

OL_LONG OL_PushWriteAccess(_sOL_SPL_WRITE_REGISTER_HDREQ* list, unsigned char byte0,
                           unsigned short word1, unsigned char byte3, unsigned char capacity) {
    if (list == nullptr || !HasRoom(list, list->count, capacity)) return OL_STATUS_BAD_ARGUMENT;
    olv::LeWriter(&list->entries[list->count], sizeof(_sOL_SPL_WRITE_REGISTER_ENTRY))
        .u8(byte0)
        .u16(word1)
        .u8(byte3);
    ++list->count;
    return OL_STATUS_SUCCESS;
}

_sOL_SPL_FWIF_I2CREAD_HDREQ* OL_PushReadI2cAlloc(unsigned char capacity) {
    return NewI2cList<_sOL_SPL_FWIF_I2CREAD_HDREQ>(capacity, olv::kI2cReadEntrySize);
}

void OL_PushReadI2cFree(_sOL_SPL_FWIF_I2CREAD_HDREQ** list) {
    FreeI2cList(list);
}

OL_LONG OL_PushReadI2cAccess(_sOL_SPL_FWIF_I2CREAD_HDREQ* list, OL_I2CREAD access,
                             unsigned char capacity) {
    if (list == nullptr || !HasRoom(list, list->count, capacity)) return OL_STATUS_BAD_ARGUMENT;
    list->entries[list->count] = access;
    ++list->count;
    return OL_STATUS_SUCCESS;
}

_sOL_SPL_FWIF_I2CWRITE_HDREQ* OL_PushWriteI2cAlloc(unsigned char capacity) {
    return NewI2cList<_sOL_SPL_FWIF_I2CWRITE_HDREQ>(capacity, olv::kI2cWriteEntryMax);
}

void OL_PushWriteI2cFree(_sOL_SPL_FWIF_I2CWRITE_HDREQ** list) {
    FreeI2cList(list);
}

OL_LONG OL_PushWriteI2cAccess(_sOL_SPL_FWIF_I2CWRITE_HDREQ* list, OL_FWIF_I2CWRITE access,
                              unsigned char capacity) {
    if (list == nullptr || !HasRoom(list, list->count, capacity)) return OL_STATUS_BAD_ARGUMENT;
    if (access.dataLength != 0 && access.data == nullptr) return OL_STATUS_BAD_ARGUMENT;
    unsigned char* entry = list->entries + olv::I2cWriteEntriesLength(list->entries, list->count);
    olv::LeWriter(entry, olv::kI2cWriteEntryMax)
        .u8(access.byte0)
        .u8(access.byte1)
        .u8(access.byte2)
        .u8(access.dataLength)
        .bytes(access.data, access.dataLength);
    ++list->count;
    return OL_STATUS_SUCCESS;
}
