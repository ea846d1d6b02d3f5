// Access lists: Alloc, Push and Free of the register write, I2C read and I2C write lists; the
// capacity each list remembers; allocation failures.
#include <cstring>

#include "support/test_support.h"

namespace olvtest {
namespace {

// Each test allocates a list, pushes entries, checks the returned status and the raw bytes, and
// frees the list through the address of its pointer. A push returns 0 when it stores the entry and
// 8007 when it refuses, and a refused push must leave count and bytes as they were. The register
// write list is one block, count byte first, so the list itself can be handed to the write
// command; the two I2C lists are a header with a separate entries area. AllocationFailure serves
// as a plain counter when built with 0 and makes the n-th allocation fail when built with n.
class AccessListTest : public LibraryTest {};

// Reads length raw bytes from record, so the caller must keep length inside the allocated block.
std::string RecordHex(const void* record, size_t length) {
    return ToHex(static_cast<const unsigned char*>(record), length);
}

// Length and data are passed independently, so a test can build an access whose length promises
// bytes that the pointer does not supply.
OL_FWIF_I2CWRITE WriteAccess(unsigned char b0, unsigned char b1, unsigned char b2,
                             unsigned char length, unsigned char* data) {
    return OL_FWIF_I2CWRITE{b0, b1, b2, length, data};
}

TEST_F(AccessListTest, AllocWithCapacityZeroGivesNullAndAllocatesNothing) {
    AllocationFailure counter(0);
    EXPECT_EQ(OL_PushWriteAlloc(0), nullptr);
    EXPECT_EQ(OL_PushReadI2cAlloc(0), nullptr);
    EXPECT_EQ(OL_PushWriteI2cAlloc(0), nullptr);
    // A null result could also come from a failed allocation; the zero count shows that the heap
    // was not asked at all.
    EXPECT_EQ(counter.allocations(), 0);
}

TEST_F(AccessListTest, RegisterWriteListStartsAsZeroBytesAndTakesEntriesInWireLayout) {
    _sOL_SPL_WRITE_REGISTER_HDREQ* list = OL_PushWriteAlloc(2);
    ASSERT_NE(list, nullptr);
    // Nine bytes are the whole list at capacity 2: one count byte and two entries of 4 bytes.
    EXPECT_EQ(RecordHex(list, 9), "00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(OL_PushWriteAccess(list, 0x12, 0x345, 0x78, 2), 0);
    // The count byte becomes 01 and the entry follows without padding; the 16-bit value 0x0345 is
    // stored low byte first, as 45 03.
    EXPECT_EQ(RecordHex(list, 9), "01 12 45 03 78 00 00 00 00");
    EXPECT_EQ(OL_PushWriteAccess(list, 0x9A, 0xBCDE, 0xF0, 2), 0);
    EXPECT_EQ(RecordHex(list, 9), "02 12 45 03 78 9A DE BC F0");
    // Full: refused, nothing changes.
    EXPECT_EQ(OL_PushWriteAccess(list, 0x11, 0x2222, 0x33, 2), 8007);
    // Comparing all nine bytes covers both the count, still 02, and the two stored entries.
    EXPECT_EQ(RecordHex(list, 9), "02 12 45 03 78 9A DE BC F0");
    OL_PushWriteFree(&list);
    EXPECT_EQ(list, nullptr);
}

TEST_F(AccessListTest, RegisterWriteListIsTheRequestOfTheRegisterWriteCommand) {
    _sOL_SPL_WRITE_REGISTER_HDREQ* list = OL_PushWriteAlloc(3);
    ASSERT_NE(list, nullptr);
    OL_PushWriteAccess(list, 0x01, 0x0203, 0x04, 3);
    OL_PushWriteAccess(list, 0x05, 0x0607, 0x08, 3);
    // The second round sends the same list again, which shows that sending does not use it up or
    // alter it.
    for (int round = 0; round < 2; ++round) {
        OLDM_TestReset();
        EXPECT_EQ(OL_FwInterface_WriteRegister(TestSession(), list), 1);
        // The block is 1 + 2 * 4 = 9 bytes: its length follows the two entries pushed, not the
        // capacity of 3.
        EXPECT_EQ(ToHex(OnlyCommand().in), "02 01 03 02 04 05 07 06 08");
    }
    OL_PushWriteFree(&list);
}

TEST_F(AccessListTest, ReadListStoresTheFourDescriptorBytesInPushOrder) {
    _sOL_SPL_FWIF_I2CREAD_HDREQ* list = OL_PushReadI2cAlloc(2);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 0);
    EXPECT_EQ(OL_PushReadI2cAccess(list, OL_I2CREAD{0xA0, 0x00, 0x10, 0x04}, 2), 0);
    EXPECT_EQ(OL_PushReadI2cAccess(list, OL_I2CREAD{0xA1, 0x02, 0x30, 0xFF}, 2), 0);
    EXPECT_EQ(list->count, 2);
    EXPECT_EQ(RecordHex(list->entries, 8), "A0 00 10 04 A1 02 30 FF");
    EXPECT_EQ(OL_PushReadI2cAccess(list, OL_I2CREAD{1, 2, 3, 4}, 2), 8007);
    EXPECT_EQ(list->count, 2);
    EXPECT_EQ(RecordHex(list->entries, 8), "A0 00 10 04 A1 02 30 FF");
    OL_PushReadI2cFree(&list);
    EXPECT_EQ(list, nullptr);
}

TEST_F(AccessListTest, WriteListEntriesKeepAllTheirDataBytesBackToBack) {
    _sOL_SPL_FWIF_I2CWRITE_HDREQ* list = OL_PushWriteI2cAlloc(3);
    ASSERT_NE(list, nullptr);
    unsigned char first[] = {0x11, 0x22, 0x33};
    unsigned char second[] = {0x44};
    EXPECT_EQ(OL_PushWriteI2cAccess(list, WriteAccess(0xA0, 0x00, 0x10, 3, first), 3), 0);
    first[0] = 0x99; // the data are copied during the Push
    EXPECT_EQ(OL_PushWriteI2cAccess(list, WriteAccess(0xA0, 0x00, 0x20, 1, second), 3), 0);
    // With length 0 a null data pointer is acceptable, and the entry is just its four descriptor
    // bytes.
    EXPECT_EQ(OL_PushWriteI2cAccess(list, WriteAccess(0xA2, 0x01, 0x02, 0, nullptr), 3), 0);
    EXPECT_EQ(list->count, 3);
    // Entries vary in size, so each starts where the previous one ends: offsets 0, 7 and 12, for 7
    // + 5 + 4 = 16 bytes.
    EXPECT_EQ(RecordHex(list->entries, 16), "A0 00 10 03 11 22 33 A0 00 20 01 44 A2 01 02 00");
    OL_PushWriteI2cFree(&list);
    EXPECT_EQ(list, nullptr);
}

TEST_F(AccessListTest, WritePushPromisingDataThroughANullPointerIsRefused) {
    _sOL_SPL_FWIF_I2CWRITE_HDREQ* list = OL_PushWriteI2cAlloc(2);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(OL_PushWriteI2cAccess(list, WriteAccess(0xA0, 0x00, 0x10, 2, nullptr), 2), 8007);
    EXPECT_EQ(list->count, 0);
    // The descriptor bytes are still zero, so the refusal has to come before anything is stored,
    // not after a partial write.
    EXPECT_EQ(RecordHex(list->entries, 4), "00 00 00 00");
    OL_PushWriteI2cFree(&list);
}

TEST_F(AccessListTest, PushOntoANullListIsRefused) {
    // A real data byte leaves the null list as the reason for the refusal of the I2C write push.
    unsigned char data[1] = {0};
    EXPECT_EQ(OL_PushWriteAccess(nullptr, 1, 2, 3, 4), 8007);
    EXPECT_EQ(OL_PushReadI2cAccess(nullptr, OL_I2CREAD{1, 2, 3, 4}, 4), 8007);
    EXPECT_EQ(OL_PushWriteI2cAccess(nullptr, WriteAccess(1, 2, 3, 1, data), 4), 8007);
}

// Every kind filled to the largest capacity, the write list with the longest entries: the
// sanitizer catches any write past a list, and the next Push is refused.
TEST_F(AccessListTest, ListsHoldTheirFullCapacityAndRefuseTheNextPush) {
    // 255 is the longest data an unsigned char length can describe, and distinct byte values make
    // a shifted copy visible.
    unsigned char data[255];
    for (int i = 0; i < 255; ++i)
        data[i] = static_cast<unsigned char>(i);

    _sOL_SPL_WRITE_REGISTER_HDREQ* writes = OL_PushWriteAlloc(255);
    _sOL_SPL_FWIF_I2CREAD_HDREQ* reads = OL_PushReadI2cAlloc(255);
    _sOL_SPL_FWIF_I2CWRITE_HDREQ* i2cWrites = OL_PushWriteI2cAlloc(255);
    ASSERT_TRUE(writes && reads && i2cWrites);
    for (int i = 0; i < 255; ++i) {
        auto b = static_cast<unsigned char>(i);
        // Multiplying by 257 repeats the index in both halves of the 16-bit value: 254 * 257 is
        // 0xFEFE, so the last entry reads FE throughout.
        ASSERT_EQ(OL_PushWriteAccess(writes, b, static_cast<uint16_t>(i * 257), b, 255), 0);
        ASSERT_EQ(OL_PushReadI2cAccess(reads, OL_I2CREAD{b, b, b, 255}, 255), 0);
        // Each entry takes 4 + 255 = 259 bytes, 66045 for all 255, which is more than a 16-bit
        // offset could reach.
        ASSERT_EQ(OL_PushWriteI2cAccess(i2cWrites, WriteAccess(b, b, b, 255, data), 255), 0);
    }
    EXPECT_EQ(OL_PushWriteAccess(writes, 0, 0, 0, 255), 8007);
    EXPECT_EQ(OL_PushReadI2cAccess(reads, OL_I2CREAD{0, 0, 0, 0}, 255), 8007);
    // Length 0 with no data is a valid access in itself, so the refusal comes from the full list.
    EXPECT_EQ(OL_PushWriteI2cAccess(i2cWrites, WriteAccess(0, 0, 0, 0, nullptr), 255), 8007);
    EXPECT_EQ(writes->count, 255);
    EXPECT_EQ(reads->count, 255);
    EXPECT_EQ(i2cWrites->count, 255);
    // The last entries are intact.
    EXPECT_EQ(RecordHex(&writes->entries[254], 4), "FE FE FE FE");
    EXPECT_EQ(RecordHex(&reads->entries[254], 4), "FE FE FE FF");
    // The entries area is addressed in bytes because entries vary in length; every entry here is
    // 259 bytes, so entry 254 starts at 65786.
    const unsigned char* last = i2cWrites->entries + 254 * 259;
    EXPECT_EQ(RecordHex(last, 4), "FE FE FE FF");
    EXPECT_EQ(std::memcmp(last + 4, data, 255), 0);
    OL_PushWriteFree(&writes);
    OL_PushReadI2cFree(&reads);
    OL_PushWriteI2cFree(&i2cWrites);
}

// A capacity argument larger than the list was allocated with: the list's own capacity holds.
TEST_F(AccessListTest, ACapacityArgumentLargerThanTheListsOwnDoesNotLetAPushPastIt) {
    unsigned char data[255] = {};
    _sOL_SPL_WRITE_REGISTER_HDREQ* writes = OL_PushWriteAlloc(2);
    _sOL_SPL_FWIF_I2CREAD_HDREQ* reads = OL_PushReadI2cAlloc(2);
    _sOL_SPL_FWIF_I2CWRITE_HDREQ* i2cWrites = OL_PushWriteI2cAlloc(2);
    ASSERT_TRUE(writes && reads && i2cWrites);
    // One row per list kind, one column per push attempt.
    long results[3][3];
    // The third push is the one that matters: the argument 255 would admit it, the allocated
    // capacity of 2 must not.
    for (int i = 0; i < 3; ++i) {
        results[0][i] = OL_PushWriteAccess(writes, 1, 2, 3, 255);
        results[1][i] = OL_PushReadI2cAccess(reads, OL_I2CREAD{1, 2, 3, 4}, 255);
        results[2][i] = OL_PushWriteI2cAccess(i2cWrites, WriteAccess(1, 2, 3, 255, data), 255);
    }
    for (auto& kind : results) {
        EXPECT_EQ(kind[0], 0);
        EXPECT_EQ(kind[1], 0);
        EXPECT_EQ(kind[2], 8007);
    }
    EXPECT_EQ(writes->count, 2);
    EXPECT_EQ(reads->count, 2);
    EXPECT_EQ(i2cWrites->count, 2);
    OL_PushWriteFree(&writes);
    OL_PushReadI2cFree(&reads);
    OL_PushWriteI2cFree(&i2cWrites);
}

TEST_F(AccessListTest, ASmallerCapacityArgumentLimitsThePush) {
    _sOL_SPL_FWIF_I2CREAD_HDREQ* list = OL_PushReadI2cAlloc(5);
    ASSERT_NE(list, nullptr);
    // The smaller limit decides. With argument 1 the first push finds count 0 and fits, the second
    // finds count 1 and is refused; argument 0 leaves room for nothing.
    EXPECT_EQ(OL_PushReadI2cAccess(list, OL_I2CREAD{1, 2, 3, 4}, 1), 0);
    EXPECT_EQ(OL_PushReadI2cAccess(list, OL_I2CREAD{1, 2, 3, 4}, 1), 8007);
    EXPECT_EQ(OL_PushReadI2cAccess(list, OL_I2CREAD{1, 2, 3, 4}, 0), 8007);
    EXPECT_EQ(list->count, 1);
    OL_PushReadI2cFree(&list);
}

TEST_F(AccessListTest, FreeReleasesEverythingClearsThePointerAndASecondFreeDoesNothing) {
    // Built before the lists, so that their allocations are included in the outstanding total.
    AllocationFailure counter(0);
    _sOL_SPL_WRITE_REGISTER_HDREQ* writes = OL_PushWriteAlloc(4);
    _sOL_SPL_FWIF_I2CREAD_HDREQ* reads = OL_PushReadI2cAlloc(4);
    _sOL_SPL_FWIF_I2CWRITE_HDREQ* i2cWrites = OL_PushWriteI2cAlloc(4);
    ASSERT_TRUE(writes && reads && i2cWrites);
    EXPECT_EQ(counter.outstanding(), 5); // one block, then header and entries area twice
    OL_PushWriteFree(&writes);
    OL_PushReadI2cFree(&reads);
    OL_PushWriteI2cFree(&i2cWrites);
    EXPECT_EQ(writes, nullptr);
    EXPECT_EQ(reads, nullptr);
    EXPECT_EQ(i2cWrites, nullptr);
    EXPECT_EQ(counter.outstanding(), 0);
    // These calls receive the address of a pointer that is already null; the three after them
    // receive a null address, which is a separate case.
    OL_PushWriteFree(&writes);
    OL_PushReadI2cFree(&reads);
    OL_PushWriteI2cFree(&i2cWrites);
    OL_PushWriteFree(nullptr);
    OL_PushReadI2cFree(nullptr);
    OL_PushWriteI2cFree(nullptr);
    EXPECT_EQ(counter.outstanding(), 0);
}

// Alloc fails at each of its allocations in turn: null, and nothing left allocated.
TEST_F(AccessListTest, AllocThatRunsOutOfMemoryLeavesNothingAllocated) {
    {
        // The register write list is a single block, so there is one allocation to fail.
        AllocationFailure failing(1);
        EXPECT_EQ(OL_PushWriteAlloc(3), nullptr);
        EXPECT_EQ(failing.outstanding(), 0);
    }
    // At 1 the header itself fails; at 2 the header already exists when the entries area fails,
    // and Alloc must release it before returning null.
    for (int failAt : {1, 2}) {
        AllocationFailure failing(failAt);
        EXPECT_EQ(OL_PushReadI2cAlloc(3), nullptr) << failAt;
        EXPECT_EQ(failing.outstanding(), 0) << failAt;
    }
    for (int failAt : {1, 2}) {
        AllocationFailure failing(failAt);
        EXPECT_EQ(OL_PushWriteI2cAlloc(3), nullptr) << failAt;
        EXPECT_EQ(failing.outstanding(), 0) << failAt;
    }
}

// Room for the data bytes has to be reserved by Alloc, since a push may not grow the list.
TEST_F(AccessListTest, PushesAllocateNothing) {
    AllocationFailure counter(0);
    unsigned char data[2] = {1, 2};
    _sOL_SPL_FWIF_I2CWRITE_HDREQ* list = OL_PushWriteI2cAlloc(2);
    ASSERT_NE(list, nullptr);
    // Taken after Alloc, whose own allocations would otherwise be mistaken for those of the push.
    int afterAlloc = counter.allocations();
    EXPECT_EQ(OL_PushWriteI2cAccess(list, WriteAccess(1, 2, 3, 2, data), 2), 0);
    EXPECT_EQ(counter.allocations(), afterAlloc);
    OL_PushWriteI2cFree(&list);
}

} // namespace
} // namespace olvtest
