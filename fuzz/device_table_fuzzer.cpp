// The device-table file (OLVANTRA_DEVICES) as arbitrary bytes: parsed, loaded from a file, and,
// when it is a good table, a hardware-key value written into it.
//
// Checks beyond the sanitizers: a refused text gives no table and a line within the text; a good
// table has a path in every interface, no two alike (ASCII case aside), no NUL in a path or name,
// no value name twice in an interface, and every value's line formats back to itself; the file
// loads as the text parses; writing a value leaves a file that parses to the same interfaces, with
// that value and every other one as they were.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/device_table.h"

namespace {

using olvp::Interface;
using olvp::KeyValue;
using olvp::ParseResult;
using olvp::Table;

void Check(bool ok, const char* what) {
    if (ok) return;
    fprintf(stderr, "device_table_fuzzer: check failed: %s\n", what);
    abort();
}

std::string Lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool SameValue(const KeyValue& a, const KeyValue& b) {
    return olvp::SameName(a.name, b.name) && a.type == b.type && a.data == b.data;
}

bool SameInterfaces(const Table& a, const Table& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].path != b[i].path || a[i].present != b[i].present ||
            a[i].friendlyName != b[i].friendlyName || a[i].description != b[i].description ||
            !olvp::SameGuid(a[i].interfaceClass, b[i].interfaceClass) ||
            a[i].keyAccess != b[i].keyAccess)
            return false;
    return true;
}

void CheckGoodTable(const Table& table) {
    std::set<std::string> paths;
    for (const Interface& entry : table) {
        Check(!entry.path.empty(), "an interface without a path");
        Check(entry.path.find('\0') == std::string::npos, "a NUL in a path");
        Check(!entry.friendlyName || entry.friendlyName->find('\0') == std::string::npos,
              "a NUL in a friendly name");
        Check(paths.insert(Lower(entry.path)).second, "a path given twice");
        std::set<std::string> names;
        for (const KeyValue& value : entry.values) {
            Check(names.insert(Lower(value.name)).second, "a value name given twice");
            ParseResult again =
                olvp::ParseTable("[interface]\npath = p\n" + olvp::FormatValueLine(value) + "\n");
            Check(again.error.empty() && again.table.size() == 1 &&
                      again.table[0].values.size() == 1 &&
                      SameValue(again.table[0].values[0], value),
                  "a value's line does not read back as the value");
        }
    }
}

// A private folder for the file, on a memory file system where there is one.
const std::string& Folder() {
    static const std::string* folder = [] { // kept to the exit, which removes the folder
        struct stat status;
        std::string base = ::stat("/dev/shm", &status) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/olv-device-table-fuzz-XXXXXX";
        char* made = ::mkdtemp(pattern.data());
        Check(made != nullptr, "no temporary folder");
        std::atexit([] { std::filesystem::remove_all(Folder()); });
        return new std::string(made);
    }();
    return *folder;
}

void CheckFile(const std::string& text, const Table& parsed) {
    const std::string file = Folder() + "/devices.txt";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    Table loaded;
    std::string message;
    Check(olvp::LoadTableFile(file, loaded, message), "a good text does not load from its file");
    Check(SameInterfaces(loaded, parsed), "the file loads as another table");
    if (parsed.empty()) return;

    const Interface& target = parsed[parsed.size() / 2];
    const unsigned char data[4] = {static_cast<unsigned char>(text.size()), 0x5A, 0, 0};
    Check(olvp::WriteValueToFile(file, target.path, "LoadNdis", REG_DWORD, data, 4) ==
              ERROR_SUCCESS,
          "the value was not written");
    Table written;
    Check(olvp::LoadTableFile(file, written, message), "the written file does not load");
    Check(SameInterfaces(written, parsed), "writing a value changed the interfaces");
    for (size_t i = 0; i < parsed.size(); ++i) {
        for (const KeyValue& before : parsed[i].values) {
            if (&parsed[i] == &target && olvp::SameName(before.name, "LoadNdis")) continue;
            const KeyValue* after = written[i].find(before.name);
            Check(after != nullptr && SameValue(*after, before), "another value changed");
        }
        size_t expected = parsed[i].values.size() +
                          (&parsed[i] == &target && parsed[i].find("LoadNdis") == nullptr ? 1 : 0);
        Check(written[i].values.size() == expected, "values added or lost");
    }
    const KeyValue* value = written[parsed.size() / 2].find("LoadNdis");
    Check(value != nullptr && value->type == REG_DWORD &&
              value->data == std::vector<unsigned char>(data, data + 4),
          "the written value does not read back");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    std::string text(reinterpret_cast<const char*>(bytes), size);
    ParseResult parsed = olvp::ParseTable(text);
    if (!parsed.error.empty()) {
        size_t lines = 1;
        for (char c : text)
            lines += c == '\n';
        Check(parsed.table.empty(), "a refused text gave a table");
        Check(parsed.errorLine >= 1 && parsed.errorLine <= lines,
              "the error's line is not in the text");
        return 0;
    }
    Check(parsed.errorLine == 0, "a good text with an error line");
    CheckGoodTable(parsed.table);
    CheckFile(text, parsed.table);
    return 0;
}
