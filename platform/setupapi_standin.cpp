// The SetupAPI, registry and code-page calls of the library, over the device table.
//
// A device information set is a snapshot of the table's interfaces of one class, taken when the
// set is made, as on Windows. SP_DEVICE_INTERFACE_DATA.Reserved and SP_DEVINFO_DATA.Reserved
// hold the 1-based position of the interface in its set. Sets and keys are records of this
// library; every handle passed in is looked up among the open ones, never followed blindly.
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "platform/device_table.h"
#include "platform/setupapi_standin.h"
#include "platform/standin_test.h"

namespace olvp {
namespace {

// A set's address is its HDEVINFO handle. SetupDiGetClassDevsA creates it, State::sets holds it
// while it is open, and SetupDiDestroyDeviceInfoList deletes it. The entries are copies that do
// not change once the handle is returned, so a position handed out in a Reserved field stays right
// for the life of the set.
struct DeviceSet {
    Table interfaces;
    std::string file; // the device-table file the snapshot came from; empty: the memory table
};

// An open registry key, whose address is the HKEY. It names its interface by path instead of
// pointing into a set or table, so it outlives the set it was opened from and the interface is
// looked up afresh on each write.
struct Key {
    std::string path;
    std::string file;
    REGSAM access;
};

// Everything the calls share between threads. Each exported call that reads or changes it holds
// the lock for that whole time, including while it uses a set or key found here, since another
// thread could otherwise delete that record.
struct State {
    std::mutex lock;
    // Once set by OLVP_TestSetTable, the memory table is used even if OLVANTRA_DEVICES names a
    // file.
    bool testTable = false;
    Table memory = DefaultTable(); // the default or test table, with the values written to it
    std::string lastMessage;
    TableCache fileTable; // the device-table file last read
    bool failClassDevs = false;
    bool failValueWrites = false;
    bool overrideDetailSize = false;
    DWORD detailSize = 0;
    DWORD codePage = 1252;
    DWORD lastFlags = 0;
    OLVP_TestKeyOpen lastKeyOpen = {0, 0, 0, 0};
    std::set<DeviceSet*> sets;
    std::set<Key*> keys;
};

State& Platform() {
    static State* state = new State; // outlives every static destructor
    return *state;
}

// fork(): the state's lock held across it, so that the child's calls find it free.
void LockStateForFork() {
    Platform().lock.lock();
}
// Serves as both the parent and the child handler: on each side the forking thread, which took the
// lock, gives it back.
void UnlockStateAfterFork() {
    Platform().lock.unlock();
}
// The initializer runs for its side effect, registering the handlers while the library's statics
// are set up; the value itself is not read.
[[maybe_unused]] const int kForkHandled =
    pthread_atfork(LockStateForFork, UnlockStateAfterFork, UnlockStateAfterFork);

// Per thread, so it needs no lock. The registry calls return their error code directly and leave
// this untouched.
thread_local DWORD lastError = ERROR_SUCCESS;

// The device-table file of the settings, or empty for the memory table.
std::string TableFile(const State& s) {
    if (s.testTable) return "";
    // Read anew each time, so a change of the variable shows in the next set made, while sets and
    // keys already open keep the file they started with. An empty value counts as unset.
    const char* file = std::getenv("OLVANTRA_DEVICES");
    return file != nullptr ? file : "";
}

// The current table. A malformed file gives an empty table and one line on stderr (once for
// each new message).
Table CurrentTable(State& s, std::string& file) {
    // Set before loading, so the caller learns the file's name even if reading it fails.
    file = TableFile(s);
    if (file.empty()) return s.memory;
    Table table;
    std::string message;
    // On failure whatever was parsed into the local table is dropped and a fresh empty one
    // returned, so a partly read file is never enumerated.
    if (!LoadTableFile(file, table, message, &s.fileTable)) {
        if (message != s.lastMessage) std::fprintf(stderr, "%s\n", message.c_str());
        s.lastMessage = message;
        return Table{};
    }
    // Forgetting the message after a good read lets the same error be printed again if the file
    // breaks a second time.
    s.lastMessage.clear();
    return table;
}

BOOL Fail(DWORD error) {
    lastError = error;
    return FALSE;
}

BOOL Succeed() {
    lastError = ERROR_SUCCESS;
    return TRUE;
}

// Only the pointer's value is compared here, so a null, closed or made-up handle gives null
// without being dereferenced. The caller must hold s.lock.
DeviceSet* FindSet(State& s, HDEVINFO handle) {
    auto* set = static_cast<DeviceSet*>(handle);
    return s.sets.count(set) != 0 ? set : nullptr;
}

// The interface named by a Reserved field, or null.
const Interface* At(const DeviceSet& set, ULONG_PTR reserved) {
    // Zero, as left in a cleared structure, names nothing. In a set of 3 interfaces 1 to 3 are
    // accepted, and 3 gives index 2.
    if (reserved == 0 || reserved > set.interfaces.size()) return nullptr;
    return &set.interfaces[reserved - 1];
}

// The structure carries a position but no link to its set, so it must be used with the set that
// filled it in. A wrong cbSize gives null, just as a bad position does.
const Interface* DeviceOf(const DeviceSet& set, const SP_DEVINFO_DATA* device) {
    if (device == nullptr || device->cbSize != sizeof(SP_DEVINFO_DATA)) return nullptr;
    return At(set, device->Reserved);
}

// Code page 932 has two ranges because the bytes between them are single-byte characters,
// half-width katakana among them: 0xB1 is not a lead byte there, but is one in 936. Code pages not
// listed, such as 1252, have no lead bytes.
bool LeadByteOf(DWORD codePage, BYTE c) {
    switch (codePage) {
    case 932:
        return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
    case 936:
    case 949:
    case 950:
        return c >= 0x81 && c <= 0xFE;
    default:
        return false;
    }
}

} // namespace
} // namespace olvp

using namespace olvp;

extern "C" {

OLVP_API DWORD GetLastError(void) {
    return lastError;
}
OLVP_API void SetLastError(DWORD error) {
    lastError = error;
}

OLVP_API HDEVINFO SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND, DWORD Flags) {
    State& s = Platform();
    std::lock_guard<std::mutex> guard(s.lock);
    // Recorded before any check, so a test can also see the flags of a refused call.
    s.lastFlags = Flags;
    if (s.failClassDevs || ClassGuid == nullptr || Enumerator != nullptr) {
        lastError = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    // Device setup classes are not modelled: only interface enumerations exist here.
    if ((Flags & DIGCF_DEVICEINTERFACE) == 0 ||
        (Flags & ~(DIGCF_DEVICEINTERFACE | DIGCF_PRESENT))) {
        lastError = ERROR_INVALID_FLAGS;
        return INVALID_HANDLE_VALUE;
    }
    auto* set = new (std::nothrow) DeviceSet;
    if (set == nullptr) {
        lastError = ERROR_NOT_ENOUGH_MEMORY;
        return INVALID_HANDLE_VALUE;
    }
    // CurrentTable also fills in set->file, which keys opened from this set copy to know where
    // their writes go.
    for (const Interface& i : CurrentTable(s, set->file)) {
        if (!SameGuid(i.interfaceClass, *ClassGuid)) continue;
        // Without DIGCF_PRESENT, absent interfaces are listed too, and enumeration reports them
        // without SPINT_ACTIVE.
        if ((Flags & DIGCF_PRESENT) != 0 && !i.present) continue;
        set->interfaces.push_back(i);
    }
    // A set with no matching interface is still a success: the caller gets a valid handle, and its
    // first enumeration ends with ERROR_NO_MORE_ITEMS.
    s.sets.insert(set);
    lastError = ERROR_SUCCESS;
    return set;
}

OLVP_API BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                          const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                          PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
    State& s = Platform();
    std::lock_guard<std::mutex> guard(s.lock);
    DeviceSet* set = FindSet(s, DeviceInfoSet);
    if (set == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (InterfaceClassGuid == nullptr || DeviceInterfaceData == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    // Given a device, only its own entry can match, so MemberIndex 0 finds it and a higher index
    // ends the enumeration. Comparing addresses works because both pointers lead into the same
    // set's vector.
    const Interface* onlyDevice = nullptr;
    if (DeviceInfoData != nullptr) {
        onlyDevice = DeviceOf(*set, DeviceInfoData);
        if (onlyDevice == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    }
    DWORD seen = 0;
    for (size_t i = 0; i < set->interfaces.size(); ++i) {
        const Interface& entry = set->interfaces[i];
        if (!SameGuid(entry.interfaceClass, *InterfaceClassGuid)) continue;
        if (onlyDevice != nullptr && onlyDevice != &entry) continue;
        // Counts only entries that passed the filters. With MemberIndex 1 and two matches, the
        // first compares 0 with 1 and is skipped; the second compares 1 with 1 and is returned.
        if (seen++ != MemberIndex) continue;
        DeviceInterfaceData->InterfaceClassGuid = entry.interfaceClass;
        DeviceInterfaceData->Flags = entry.present ? SPINT_ACTIVE : 0;
        // The position in the whole set, not the MemberIndex: a device at index 2, asked for with
        // MemberIndex 0, gets 3. At() undoes the added one.
        DeviceInterfaceData->Reserved = i + 1;
        return Succeed();
    }
    return Fail(ERROR_NO_MORE_ITEMS);
}

// Meant to be called twice: first with no buffer and size 0, which fails with
// ERROR_INSUFFICIENT_BUFFER but reports the size, then with a buffer of that size.
OLVP_API BOOL SetupDiGetDeviceInterfaceDetailA(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData) {
    State& s = Platform();
    std::lock_guard<std::mutex> guard(s.lock);
    DeviceSet* set = FindSet(s, DeviceInfoSet);
    if (set == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (DeviceInterfaceData == nullptr ||
        DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return Fail(ERROR_INVALID_PARAMETER);
    const Interface* entry = At(*set, DeviceInterfaceData->Reserved);
    if (entry == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    constexpr DWORD kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    if (DeviceInterfaceDetailData == nullptr && DeviceInterfaceDetailDataSize != 0)
        return Fail(ERROR_INVALID_USER_BUFFER);
    // cbSize holds the size of the fixed structure, while DeviceInterfaceDetailDataSize covers the
    // whole buffer, which must have room for at least an empty path's terminator.
    if (DeviceInterfaceDetailData != nullptr &&
        (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) ||
         DeviceInterfaceDetailDataSize < kPathOffset + 1))
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (DeviceInfoData != nullptr && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);

    // A path of 20 characters needs the offset of DevicePath plus 21 bytes, the last for the
    // terminator.
    DWORD required = static_cast<DWORD>(kPathOffset + entry->path.size() + 1);
    // The override changes only the answer to a pure size query; the check below still uses the
    // real size.
    if (RequiredSize != nullptr)
        *RequiredSize = s.overrideDetailSize && DeviceInterfaceDetailData == nullptr &&
                                DeviceInterfaceDetailDataSize == 0
                            ? s.detailSize
                            : required;
    // Also stops every call without a buffer: its size must be 0, and required is at least 1, so
    // the copy below never gets a null destination.
    if (DeviceInterfaceDetailDataSize < required) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(DeviceInterfaceDetailData->DevicePath, entry->path.c_str(), entry->path.size() + 1);
    // Reached only after the path is copied, so a size query leaves DeviceInfoData as it was.
    // Reserved is what later lets DeviceOf find this interface.
    if (DeviceInfoData != nullptr) {
        DeviceInfoData->ClassGuid = entry->interfaceClass;
        DeviceInfoData->DevInst = DeviceInterfaceData->Reserved;
        DeviceInfoData->Reserved = DeviceInterfaceData->Reserved;
    }
    return Succeed();
}

OLVP_API BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet,
                                                PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                                PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                                DWORD PropertyBufferSize, PDWORD RequiredSize) {
    State& s = Platform();
    std::lock_guard<std::mutex> guard(s.lock);
    DeviceSet* set = FindSet(s, DeviceInfoSet);
    if (set == nullptr) return Fail(ERROR_INVALID_HANDLE);
    const Interface* entry = DeviceOf(*set, DeviceInfoData);
    if (entry == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (PropertyBuffer == nullptr && PropertyBufferSize != 0) return Fail(ERROR_INVALID_PARAMETER);
    const std::optional<std::string>* value = nullptr;
    if (Property == SPDRP_FRIENDLYNAME)
        value = &entry->friendlyName;
    else if (Property == SPDRP_DEVICEDESC)
        value = &entry->description;
    // A property that is not modelled and one the device lacks give the same error.
    if (value == nullptr || !value->has_value()) return Fail(ERROR_INVALID_DATA);
    // Counts the terminator, so "ABC" needs 4 bytes. Type and size are stored before the buffer
    // check, so a query with size 0 receives both.
    DWORD required = static_cast<DWORD>((*value)->size() + 1);
    if (PropertyRegDataType != nullptr) *PropertyRegDataType = REG_SZ;
    if (RequiredSize != nullptr) *RequiredSize = required;
    if (PropertyBufferSize < required) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(PropertyBuffer, (*value)->c_str(), required);
    return Succeed();
}

OLVP_API HKEY SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                   DWORD Scope, DWORD HwProfile, DWORD KeyType, REGSAM samDesired) {
    State& s = Platform();
    std::lock_guard<std::mutex> guard(s.lock);
    s.lastKeyOpen = OLVP_TestKeyOpen{Scope, HwProfile, KeyType, samDesired};
    // Failure is INVALID_HANDLE_VALUE, not null, so callers must compare against that.
    auto refuse = [](DWORD error) {
        lastError = error;
        return INVALID_HANDLE_VALUE;
    };
    DeviceSet* set = FindSet(s, DeviceInfoSet);
    if (set == nullptr) return refuse(ERROR_INVALID_HANDLE);
    const Interface* entry = DeviceOf(*set, DeviceInfoData);
    if (entry == nullptr) return refuse(ERROR_INVALID_PARAMETER);
    if ((Scope != DICS_FLAG_GLOBAL && Scope != DICS_FLAG_CONFIGSPECIFIC) ||
        (KeyType != DIREG_DEV && KeyType != DIREG_DRV))
        return refuse(ERROR_INVALID_FLAGS);
    // Only the global hardware key of each device is modelled.
    if (Scope != DICS_FLAG_GLOBAL || KeyType != DIREG_DEV || entry->keyAccess == OLVP_KEY_NONE)
        return refuse(ERROR_KEY_DOES_NOT_EXIST);
    // Only a request for write rights is refused. A read-only key opened for reading succeeds, and
    // RegSetValueExA then turns writes away by the access stored in the key.
    if (entry->keyAccess == OLVP_KEY_READ_ONLY &&
        (samDesired & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0)
        return refuse(ERROR_ACCESS_DENIED);
    auto* key = new (std::nothrow) Key{entry->path, set->file, samDesired};
    if (key == nullptr) return refuse(ERROR_NOT_ENOUGH_MEMORY);
    s.keys.insert(key);
    lastError = ERROR_SUCCESS;
    return key;
}

OLVP_API BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    State& s = Platform();
    std::lock_guard<std::mutex> guard(s.lock);
    DeviceSet* set = FindSet(s, DeviceInfoSet);
    if (set == nullptr) return Fail(ERROR_INVALID_HANDLE);
    // Keys opened from the set stay open and usable; each must still be closed with RegCloseKey.
    s.sets.erase(set);
    delete set;
    return Succeed();
}

OLVP_API LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                             DWORD cbData) {
    State& s = Platform();
    std::lock_guard<std::mutex> guard(s.lock);
    auto* key = static_cast<Key*>(hKey);
    if (s.keys.count(key) == 0) return ERROR_INVALID_HANDLE;
    if ((key->access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
    if (lpData == nullptr && cbData != 0) return ERROR_INVALID_PARAMETER;
    // A null name becomes empty and is refused below. Emptiness is tested first because front()
    // and back() need at least one character.
    std::string name = lpValueName != nullptr ? lpValueName : "";
    // The file holds one value per line: its name must not break the line.
    if (name.empty() || name.find_first_of("=\r\n") != std::string::npos || name.front() == ' ' ||
        name.front() == '\t' || name.back() == ' ' || name.back() == '\t')
        return ERROR_INVALID_PARAMETER;
    // Comes after the argument checks, so bad handles, rights or names keep their own errors while
    // write failures are simulated.
    if (s.failValueWrites) return ERROR_WRITE_FAULT;
    // Gives the writers a non-null pointer when an empty value is passed with null data.
    static const unsigned char kNothing = 0;
    const unsigned char* data = lpData != nullptr ? lpData : &kNothing;
    if (!key->file.empty())
        return WriteValueToFile(key->file, key->path, name, dwType, data, cbData);
    // Searches the table as it is now, so a key whose interface vanished when a test replaced the
    // table ends in ERROR_KEY_DELETED. Open sets keep their copies and do not see the new value.
    for (Interface& i : s.memory)
        if (SameName(i.path, key->path)) {
            i.set(name, dwType, data, cbData);
            return ERROR_SUCCESS;
        }
    return ERROR_KEY_DELETED;
}

OLVP_API LONG RegCloseKey(HKEY hKey) {
    State& s = Platform();
    std::lock_guard<std::mutex> guard(s.lock);
    auto* key = static_cast<Key*>(hKey);
    // Erasing by pointer value checks and unregisters the handle in one step, so closing a key
    // twice returns an error instead of deleting it again.
    if (s.keys.erase(key) == 0) return ERROR_INVALID_HANDLE;
    delete key;
    return ERROR_SUCCESS;
}

OLVP_API BOOL IsDBCSLeadByte(BYTE TestChar) {
    State& s = Platform();
    std::lock_guard<std::mutex> guard(s.lock);
    return LeadByteOf(s.codePage, TestChar) ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------------------------
// Test interface
// ---------------------------------------------------------------------------------------------

OLVP_API int OLVP_TestSetTable(const OLVP_TestInterface* entries, DWORD count) {
    // Built aside and moved in only when every entry is valid, so an empty or duplicate path
    // returns 1 and leaves the current table in place.
    Table table;
    for (DWORD n = 0; n < count; ++n) {
        const OLVP_TestInterface& e = entries[n];
        if (e.path == nullptr || e.path[0] == '\0') return 1;
        Interface i;
        i.path = e.path;
        for (const Interface& other : table)
            if (SameName(other.path, i.path)) return 1;
        i.present = e.present != 0;
        // A null name or description leaves the optional empty, which
        // SetupDiGetDeviceRegistryPropertyA reports as ERROR_INVALID_DATA; an empty string counts
        // as present.
        if (e.friendlyName != nullptr) i.friendlyName = std::string(e.friendlyName);
        if (e.description != nullptr) i.description = std::string(e.description);
        if (e.classGuid != nullptr) i.interfaceClass = *e.classGuid;
        i.keyAccess = static_cast<OLVP_KeyAccess>(e.keyAccess);
        table.push_back(std::move(i));
    }
    State& s = Platform();
    std::lock_guard<std::mutex> guard(s.lock);
    s.memory = std::move(table);
    s.testTable = true;
    return 0;
}

// Also discards values written to the memory table. Open sets and keys are left alone, so their
// counts carry over and their handles still have to be closed.
OLVP_API void OLVP_TestResetTable(void) {
    State& s = Platform();
    std::lock_guard<std::mutex> guard(s.lock);
    s.testTable = false;
    s.memory = DefaultTable();
    s.lastMessage.clear();
    s.failClassDevs = false;
    s.failValueWrites = false;
    s.overrideDetailSize = false;
    s.detailSize = 0;
    s.codePage = 1252;
    s.lastFlags = 0;
    s.lastKeyOpen = OLVP_TestKeyOpen{0, 0, 0, 0};
}

OLVP_API int OLVP_TestGetValue(const char* path, const char* name, DWORD* type, unsigned char* data,
                               DWORD capacity, DWORD* length) {
    if (path == nullptr || name == nullptr) return 0;
    State& s = Platform();
    std::lock_guard<std::mutex> guard(s.lock);
    std::string file;
    // Loads the current table instead of using a snapshot, so values written since a set was made
    // are visible.
    Table table = CurrentTable(s, file);
    for (const Interface& i : table) {
        if (!SameName(i.path, path)) continue;
        const KeyValue* v = i.find(name);
        if (v == nullptr) return 0;
        if (type != nullptr) *type = v->type;
        // Reports the full length even when the copy is cut short: a 10-byte value with capacity 4
        // copies 4 bytes and reports 10.
        if (length != nullptr) *length = static_cast<DWORD>(v->data.size());
        if (data != nullptr && !v->data.empty())
            std::memcpy(data, v->data.data(), std::min<size_t>(capacity, v->data.size()));
        return 1;
    }
    return 0;
}

OLVP_API void OLVP_TestFailClassDevs(int failing) {
    State& s = Platform();
    std::lock_guard<std::mutex> guard(s.lock);
    s.failClassDevs = failing != 0;
}

OLVP_API void OLVP_TestFailValueWrites(int failing) {
    State& s = Platform();
    std::lock_guard<std::mutex> guard(s.lock);
    s.failValueWrites = failing != 0;
}

OLVP_API void OLVP_TestOverrideRequiredDetailSize(int enabled, DWORD size) {
    State& s = Platform();
    std::lock_guard<std::mutex> guard(s.lock);
    s.overrideDetailSize = enabled != 0;
    s.detailSize = size;
}

// Takes 1252 and the code pages LeadByteOf has ranges for; any other returns 0 and keeps the one
// in force.
OLVP_API int OLVP_TestSetCodePage(DWORD codePage) {
    if (codePage != 1252 && codePage != 932 && codePage != 936 && codePage != 949 &&
        codePage != 950)
        return 0;
    State& s = Platform();
    std::lock_guard<std::mutex> guard(s.lock);
    s.codePage = codePage;
    return 1;
}

OLVP_API DWORD OLVP_TestOpenSetCount(void) {
    State& s = Platform();
    std::lock_guard<std::mutex> guard(s.lock);
    return static_cast<DWORD>(s.sets.size());
}

OLVP_API DWORD OLVP_TestOpenKeyCount(void) {
    State& s = Platform();
    std::lock_guard<std::mutex> guard(s.lock);
    return static_cast<DWORD>(s.keys.size());
}

OLVP_API DWORD OLVP_TestLastClassDevsFlags(void) {
    State& s = Platform();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.lastFlags;
}

OLVP_API OLVP_TestKeyOpen OLVP_TestLastKeyOpen(void) {
    State& s = Platform();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.lastKeyOpen;
}

} // extern "C"
