// The SetupAPI and registry stand-in behaves as Windows does where the library relies on it:
// size fields, class and presence filters, error codes, handles.
#include <cstring>

#include "device/device_fixture.h"

namespace olvtest {
namespace {

// Calls the SetupAPI and registry functions directly on a small table of cards and checks results,
// size fields and error codes. The calls build on each other: a device set gives interface records
// by index, the detail query turns such a record into a path and a device record, and the device
// record opens properties and the hardware key. The fixture takes one set for each test, and its
// two helpers walk the chain as far as a test needs.
const GUID kCardClass = {
    0x51275229, 0x0ED0, 0x41F8, {0x9B, 0x56, 0x0D, 0x93, 0x95, 0x78, 0x87, 0x23}};
// Used by a single card, so that filtering by class has something to leave out.
const GUID kOtherClass = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
// Taken with offsetof because on 64-bit the structure's size is 8 with padding, while the path
// starts at byte 4. Buffer sizes computed from sizeof would be too large.
constexpr DWORD kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);

// Card 0 is an ordinary one, card 1 is absent and has no friendly name, card 2 has a read-only
// key, and card 3 belongs to the other class. The set asks for kCardClass without a presence
// filter, so set_ lists cards 0 to 2 under the same indices.
class StandinTest : public DeviceTest {
  protected:
    void SetUp() override {
        DeviceTest::SetUp();
        Card absent{TestPath(1)};
        absent.present = false;
        absent.friendlyName = std::nullopt;
        Card readOnly{TestPath(2)};
        readOnly.keyAccess = OLVP_KEY_READ_ONLY;
        Card other{TestPath(3)};
        other.interfaceClass = &kOtherClass;
        // The table has to be in place before the set is taken, because a set doesn't follow later
        // changes to it.
        UseTable({Card{TestPath(0)}, absent, readOnly, other});
        set_ = SetupDiGetClassDevsA(&kCardClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
        ASSERT_NE(set_, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, when there may be no set
        // to destroy.
        if (set_ != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set_));
        }
        DeviceTest::TearDown();
    }
    SP_DEVICE_INTERFACE_DATA Interface(DWORD index) {
        SP_DEVICE_INTERFACE_DATA data = {};
        // The caller states the structure's size before the call; a wrong one is refused.
        data.cbSize = sizeof data;
        EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set_, nullptr, &kCardClass, index, &data));
        return data;
    }
    // The device record is an extra output of the detail query, so the path has to be fetched as
    // well, even though it is thrown away here.
    SP_DEVINFO_DATA Device(DWORD index) {
        SP_DEVICE_INTERFACE_DATA data = Interface(index);
        std::vector<unsigned char> record(512);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(record.data());
        // This is the size of the fixed structure; the 512 bytes of the whole buffer are passed as
        // a separate argument.
        detail->cbSize = sizeof *detail;
        SP_DEVINFO_DATA device = {};
        device.cbSize = sizeof device;
        EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set_, &data, detail, 512, nullptr, &device));
        return device;
    }
    HDEVINFO set_ = INVALID_HANDLE_VALUE;
};

// The first two records hold a 4-byte size, a 16-byte GUID, a 4-byte field and a pointer-sized
// one: 24 + 8 = 32 on 64-bit, 24 + 4 = 28 on 32-bit. The detail record is 4 + 1 = 5 bytes when
// packed and is padded to 8 on 64-bit.
TEST_F(StandinTest, RecordSizesAreThoseOfWindows) {
    const bool wide = sizeof(void*) == 8;
    EXPECT_EQ(sizeof(SP_DEVICE_INTERFACE_DATA), wide ? 32u : 28u);
    EXPECT_EQ(sizeof(SP_DEVINFO_DATA), wide ? 32u : 28u);
    EXPECT_EQ(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A), wide ? 8u : 5u);
    EXPECT_EQ(kPathOffset, 4u);
}

TEST_F(StandinTest, EnumerationChecksTheSizeField) {
    // Besides zero, the wrong sizes are one less and one more than 32, and 28, which is right only
    // for a 32-bit build.
    for (DWORD size : {0u, 28u, 31u, 33u, static_cast<DWORD>(sizeof(SP_DEVICE_INTERFACE_DATA))}) {
        // In a 32-bit build 28 is the correct size, which the last entry already tries.
        if (size == 28u && sizeof(void*) == 4) continue;
        SP_DEVICE_INTERFACE_DATA data = {};
        data.cbSize = size;
        // Cleared so that an error left by an earlier call can't satisfy the check below.
        SetLastError(0);
        BOOL ok = SetupDiEnumDeviceInterfaces(set_, nullptr, &kCardClass, 0, &data);
        if (size == sizeof(SP_DEVICE_INTERFACE_DATA)) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(data.Flags, static_cast<DWORD>(SPINT_ACTIVE));
            EXPECT_EQ(std::memcmp(&data.InterfaceClassGuid, &kCardClass, sizeof(GUID)), 0);
        } else {
            EXPECT_FALSE(ok) << size;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER)) << size;
        }
    }
}

TEST_F(StandinTest, EnumerationFiltersByClassAndPresence) {
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof data;
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set_, nullptr, &kCardClass, 1, &data));
    EXPECT_EQ(data.Flags, 0u) << "the absent device's interface is listed, not active";
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set_, nullptr, &kCardClass, 2, &data));
    // The fourth card is in the table but has the other class, so the list ends after index 2.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set_, nullptr, &kCardClass, 3, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));

    HDEVINFO present =
        SetupDiGetClassDevsA(&kCardClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    // With absent devices left out, cards 0 and 2 move up to indices 0 and 1, and index 2 is past
    // the end.
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(present, nullptr, &kCardClass, 1, &data));
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(present, nullptr, &kCardClass, 2, &data));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(present));

    HDEVINFO other = SetupDiGetClassDevsA(&kOtherClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(other, nullptr, &kOtherClass, 0, &data));
    // The class given to the enumeration filters too: this set has an interface, but none of
    // kCardClass.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(other, nullptr, &kCardClass, 0, &data));
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(other, nullptr, &kOtherClass, 1, &data));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(other));
}

TEST_F(StandinTest, ClassDevsRefusesWhatItDoesNotModel) {
    // The presence flag alone is refused; the set has to be asked for by device interface, and
    // with a class, as the next call shows.
    EXPECT_EQ(SetupDiGetClassDevsA(&kCardClass, nullptr, nullptr, DIGCF_PRESENT),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
    EXPECT_EQ(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_DEVICEINTERFACE),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(StandinTest, ASetIsASnapshot) {
    // Empties the table after SetUp took the set. Card 2 can still be listed, so the set keeps its
    // own contents.
    UseTable({});
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof data;
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set_, nullptr, &kCardClass, 2, &data));
}

TEST_F(StandinTest, DetailQueryChecksSizesAsWindowsDoes) {
    SP_DEVICE_INTERFACE_DATA data = Interface(0);
    const std::string path = TestPath(0);
    // The 4 bytes before the path, the path itself, and its terminating zero.
    const DWORD required = static_cast<DWORD>(kPathOffset + path.size() + 1);

    DWORD needed = 0;
    // No buffer and size 0 is how the required size is asked for: the call fails as expected but
    // still fills in needed.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set_, &data, nullptr, 0, &needed, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(needed, required);

    // Eight spare bytes with a known filling show whether anything is written beyond the required
    // size.
    std::vector<unsigned char> record(required + 8, 0xCC);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(record.data());
    struct Case {
        const char* what;
        DWORD detailSize; // cbSize of the record
        DWORD bufferSize; // size passed
        DWORD interfaceSize;
        DWORD deviceSize;
        DWORD error;
    };
    const DWORD fixed = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    const DWORD iface = sizeof(SP_DEVICE_INTERFACE_DATA);
    const DWORD dev = sizeof(SP_DEVINFO_DATA);
    // Each failing row spoils one argument and keeps the others right, so the error can be traced
    // to that argument. The good row has to stay last, because the path check after the loop reads
    // what it wrote.
    const Case cases[] = {
        {"record size field 5 on 64-bit, 8 on 32-bit", fixed == 8 ? 5u : 8u, required, iface, dev,
         ERROR_INVALID_USER_BUFFER},
        {"record size field 0", 0, required, iface, dev, ERROR_INVALID_USER_BUFFER},
        {"buffer smaller than the fixed part", fixed, kPathOffset, iface, dev,
         ERROR_INVALID_USER_BUFFER},
        {"buffer smaller than the path", fixed, required - 1, iface, dev,
         ERROR_INSUFFICIENT_BUFFER},
        {"interface data size field", fixed, required, iface - 4, dev, ERROR_INVALID_PARAMETER},
        {"device data size field", fixed, required, iface, dev - 4, ERROR_INVALID_USER_BUFFER},
        {"all right", fixed, required, iface, dev, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        detail->cbSize = c.detailSize;
        // A copy, so that a wrong size in one row doesn't carry over to the next.
        SP_DEVICE_INTERFACE_DATA d = data;
        d.cbSize = c.interfaceSize;
        SP_DEVINFO_DATA device = {};
        device.cbSize = c.deviceSize;
        // Not an error any row expects. The good row expects ERROR_SUCCESS, so a successful call
        // has to reset the last error.
        SetLastError(12345);
        BOOL ok =
            SetupDiGetDeviceInterfaceDetailA(set_, &d, detail, c.bufferSize, nullptr, &device);
        EXPECT_EQ(ok, c.error == ERROR_SUCCESS ? TRUE : FALSE) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_STREQ(detail->DevicePath, path.c_str());
    EXPECT_EQ(record[required], 0xCC) << "nothing written past the required size";
    // No buffer but a size other than 0 is an error of its own, not a question for the size.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set_, &data, nullptr, 8, &needed, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
}

TEST_F(StandinTest, RegistryPropertiesAreStringsWithTheirTerminator) {
    SP_DEVINFO_DATA device = Device(0);
    unsigned char buffer[64];
    DWORD type = 0, required = 0;
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set_, &device, SPDRP_FRIENDLYNAME, &type, buffer,
                                                  sizeof buffer, &required));
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    // sizeof a literal counts the terminator: 18 characters give 19.
    EXPECT_EQ(required, sizeof "OLVantra test card");
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), "OLVantra test card");

    // Ten bytes are too few, yet required still reports the full size, so a caller can allocate
    // and try again.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set_, &device, SPDRP_DEVICEDESC, nullptr, buffer,
                                                   10, &required));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(required, sizeof "OLVantra DVB-S2 receiver (test)");

    SP_DEVINFO_DATA absent = Device(1);
    // A missing friendly name is an error, not an empty string.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set_, &absent, SPDRP_FRIENDLYNAME, nullptr,
                                                   buffer, sizeof buffer, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));

    // Comes last because it spoils the record used above. The error differs from the detail
    // query's, which answers a wrong device size with ERROR_INVALID_USER_BUFFER.
    device.cbSize = sizeof(SP_DEVINFO_DATA) - 4;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set_, &device, SPDRP_FRIENDLYNAME, nullptr,
                                                   buffer, sizeof buffer, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(StandinTest, HardwareKeysOpenAsTheirAccessAllows) {
    SP_DEVINFO_DATA writable = Device(0);
    SP_DEVINFO_DATA readOnly = Device(2);
    // The card is writable, so this refusal comes from the scope argument 3 and not from access
    // rights.
    EXPECT_EQ(SetupDiOpenDevRegKey(set_, &writable, 3, 0, DIREG_DEV, KEY_WRITE),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
    EXPECT_EQ(SetupDiOpenDevRegKey(set_, &readOnly, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_WRITE),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    HKEY reading = SetupDiOpenDevRegKey(set_, &readOnly, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    // This function reports failure as INVALID_HANDLE_VALUE, so a test against null would miss it.
    ASSERT_NE(reading, INVALID_HANDLE_VALUE);
    // The number 1 as a little-endian DWORD.
    const BYTE one[4] = {1, 0, 0, 0};
    // A read-only card's key can be opened for reading, but the write through it is still refused.
    EXPECT_EQ(RegSetValueExA(reading, "LoadNdis", 0, REG_DWORD, one, 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCloseKey(reading), ERROR_SUCCESS);
    // Closing ends the handle, and a second close is reported as an error.
    EXPECT_EQ(RegCloseKey(reading), ERROR_INVALID_HANDLE);

    HKEY key = SetupDiOpenDevRegKey(set_, &writable, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_WRITE);
    ASSERT_NE(key, INVALID_HANDLE_VALUE);
    EXPECT_EQ(RegSetValueExA(key, "LoadNdis", 0, REG_DWORD, one, 4), ERROR_SUCCESS);
    // The key is writable and the same data was just accepted, so it is the "=" in the name that
    // is refused.
    EXPECT_EQ(RegSetValueExA(key, "bad=name", 0, REG_DWORD, one, 4), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // Reads the value back through the device path, which shows that the write reached the card's
    // entry and not just the open key.
    EXPECT_EQ(LoadNdis(TestPath(0)), std::optional<uint32_t>(1));
}

// After a set is destroyed its handle must be recognised as dead, both when destroyed again and
// when used for enumeration.
TEST_F(StandinTest, StaleHandlesAreRefused) {
    HDEVINFO stale = SetupDiGetClassDevsA(&kCardClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    ASSERT_TRUE(SetupDiDestroyDeviceInfoList(stale));
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(stale));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof data;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(stale, nullptr, &kCardClass, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(StandinTest, LeadBytesFollowTheCodePage) {
    struct Case {
        DWORD codePage;
        BYTE byte;
        BOOL lead;
    };
    // The rows sit at the edges of the ranges: in 932 lead bytes run from 0x81 to 0x9F and from
    // 0xE0 to 0xFC, so 0xA0 and 0xFD fall just outside. In 936 they run from 0x81 to 0xFE. Code
    // page 1252 is single-byte and has none.
    const Case cases[] = {{1252, 0x82, FALSE}, {932, 0x81, TRUE}, {932, 0x9F, TRUE},
                          {932, 0xA0, FALSE},  {932, 0xE0, TRUE}, {932, 0xFD, FALSE},
                          {932, 0x41, FALSE},  {936, 0xFE, TRUE}, {936, 0x80, FALSE}};
    for (const Case& c : cases) {
        ASSERT_EQ(OLVP_TestSetCodePage(c.codePage), 1);
        EXPECT_EQ(IsDBCSLeadByte(c.byte), c.lead) << c.codePage << " " << int(c.byte);
    }
    // An unsupported code page gives 0, where the accepted ones above give 1.
    EXPECT_EQ(OLVP_TestSetCodePage(65001), 0);
}

} // namespace
} // namespace olvtest
