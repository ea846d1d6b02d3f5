/*
 * Builds the device table a test runs against and checks what the test left open. SetUp starts
 * each test from the reset table, and a test may then replace it through UseTable. TearDown must
 * read the open counts before it resets the table.
 */
#include "device/device_fixture.h"

#include <cstdio>
#include <cstdlib>

namespace olvtest {

std::string TestPath(int n) {
    char index[8];
    std::snprintf(index, sizeof index, "%04d", n);
    return std::string("\\\\?\\root#olvtest#") + index + "#{51275229-0ed0-41f8-9b56-0d9395788723}";
}

std::string TestPathOfLength(size_t length) {
    std::string head = "\\\\?\\root#olvtest#0000#";
    std::string tail = "{51275229-0ed0-41f8-9b56-0d9395788723}";
    // Length must be at least 60, the 22 bytes of head plus the 38 of tail; below that the
    // unsigned subtraction wraps.
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
}

void UseTable(const std::vector<Card>& cards) {
    std::vector<OLVP_TestInterface> entries;
    for (const Card& c : cards)
        entries.push_back(OLVP_TestInterface{
            c.path.c_str(), c.present ? 1 : 0, c.friendlyName ? c.friendlyName->c_str() : nullptr,
            c.description ? c.description->c_str() : nullptr, c.interfaceClass, c.keyAccess});
    // The entries borrow the strings of cards, which stay alive until this call returns.
    ASSERT_EQ(OLVP_TestSetTable(entries.data(), static_cast<DWORD>(entries.size())), 0);
}

std::optional<uint32_t> LoadNdis(const std::string& path) {
    DWORD type = 0, length = 0;
    unsigned char data[8] = {};
    if (OLVP_TestGetValue(path.c_str(), "LoadNdis", &type, data, sizeof data, &length) == 0)
        return std::nullopt;
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(length, 4u);
    return static_cast<uint32_t>(data[0] | data[1] << 8 | data[2] << 16 |
                                 static_cast<uint32_t>(data[3]) << 24);
}

void DeviceTest::SetUp() {
    LibraryTest::SetUp();
    unsetenv("OLVANTRA_DEVICES");
    OLVP_TestResetTable();
}

void DeviceTest::TearDown() {
    EXPECT_EQ(OLVP_TestOpenSetCount(), 0u) << "a device information set was not released";
    EXPECT_EQ(OLVP_TestOpenKeyCount(), 0u) << "a registry key was not closed";
    OLVP_TestResetTable();
    LibraryTest::TearDown();
}

} // namespace olvtest
