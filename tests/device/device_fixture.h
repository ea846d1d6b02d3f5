// Device-access tests: a device table of the tests' own, built through the platform stand-in,
// and a check after every test that each device information set and key was released.
#ifndef OLVANTRA_TESTS_DEVICE_FIXTURE_H
#define OLVANTRA_TESTS_DEVICE_FIXTURE_H

#include <optional>
#include <string>
#include <vector>

#include "platform/standin_test.h"
#include "support/test_support.h"

namespace olvtest {

struct Card {
    std::string path;
    bool present = true;
    std::optional<std::string> friendlyName = std::string("OLVantra test card");
    std::optional<std::string> description = std::string("OLVantra DVB-S2 receiver (test)");
    int keyAccess = OLVP_KEY_WRITABLE;
    const GUID* interfaceClass = nullptr;
};

// "\\?\root#olvtest#000n#{51275229-...}", served by the device manager's test backend.
std::string TestPath(int n);
// A test path padded with 'x' before its class part to exactly length bytes.
std::string TestPathOfLength(size_t length);

void UseTable(const std::vector<Card>& cards);
// The LoadNdis value of the interface at path, or nullopt when it has none.
std::optional<uint32_t> LoadNdis(const std::string& path);

class DeviceTest : public LibraryTest {
  protected:
    void SetUp() override;
    void TearDown() override;
};

} // namespace olvtest

#endif
