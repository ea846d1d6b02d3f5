// The device table behind the SetupAPI stand-in: its records, the text format of the
// device-table file (docs/device-table.md) and the atomic rewrite of a hardware-key value.
#ifndef OLVANTRA_PLATFORM_DEVICE_TABLE_H
#define OLVANTRA_PLATFORM_DEVICE_TABLE_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_replace.h"
#include "platform/setupapi_standin.h"
#include "platform/standin_test.h"

namespace olvp {

// {51275229-0ED0-41F8-9B56-0D9395788723}, the card's device interface class.
extern const GUID kCardInterfaceClass;

bool SameGuid(const GUID& a, const GUID& b);
// Device paths and registry value names compare without regard to ASCII case, as on Windows.
bool SameName(const std::string& a, const std::string& b);

struct KeyValue {
    std::string name;
    DWORD type = REG_DWORD;
    std::vector<unsigned char> data;
    size_t line = 0; // 1-based line of the file that holds it; 0 when not from a file
};

struct Interface {
    std::string path;
    bool present = true;
    std::optional<std::string> friendlyName;
    std::optional<std::string> description;
    GUID interfaceClass = kCardInterfaceClass;
    OLVP_KeyAccess keyAccess = OLVP_KEY_WRITABLE;
    std::vector<KeyValue> values;
    size_t firstLine = 0; // the [interface] line
    size_t lastLine = 0;  // the section's last setting (or its header)

    const KeyValue* find(const std::string& name) const;
    // Replaces the value of that name, or adds it.
    void set(const std::string& name, DWORD type, const unsigned char* data, size_t length);
};

using Table = std::vector<Interface>;

// One present virtual card.
Table DefaultTable();

struct ParseResult {
    Table table;
    size_t errorLine = 0; // 0 with an empty error
    std::string error;    // empty when the text is a good table
};
ParseResult ParseTable(const std::string& text);

// The text of one value's line: "value NAME = dword:N" or "value NAME = hex(T):xx xx".
std::string FormatValueLine(const KeyValue& value);

// A device-table file is at most this long (a table of 10,000 interfaces takes about 1 MiB).
constexpr size_t kMaxTableFile = 8u << 20;

// Resolves the file once and reads it whole (platform/file_replace.h): a regular file of at most
// kMaxTableFile bytes. False with a reason for a missing file, a folder, a FIFO, a device, one
// too large.
bool ReadTableFile(const std::string& file, KeptFile& kept, std::string& text, std::string& reason);

// The table last loaded from a file and its text: the same text is not parsed again.
struct TableCache {
    std::string file;
    std::string text;
    Table table;
};

// Loads the file as a table. On failure returns false and a one-line message naming the file,
// the line and what is wrong.
bool LoadTableFile(const std::string& file, Table& table, std::string& message,
                   TableCache* cache = nullptr);

// Writes one hardware-key value of the interface at path into the file: resolves the file once,
// then under a lock file beside its target reads it anew, changes or adds the value's line, writes
// the whole text to a temporary file in the same folder, flushes it to disk and renames it over the
// file. Returns ERROR_SUCCESS or the registry error of the failure; the file is unchanged on
// failure.
LONG WriteValueToFile(const std::string& file, const std::string& path, const std::string& name,
                      DWORD type, const unsigned char* data, size_t length);

} // namespace olvp

#endif
