// The device table: the text format of the device-table file and its atomic rewrite.
#include "platform/device_table.h"
#include "platform/file_replace.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace olvp {

const GUID kCardInterfaceClass = {
    0x51275229, 0x0ED0, 0x41F8, {0x9B, 0x56, 0x0D, 0x93, 0x95, 0x78, 0x87, 0x23}};

bool SameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

const KeyValue* Interface::find(const std::string& name) const {
    for (const KeyValue& v : values)
        if (SameName(v.name, name)) return &v;
    return nullptr;
}

void Interface::set(const std::string& name, DWORD type, const unsigned char* data, size_t length) {
    std::vector<unsigned char> bytes(data, data + length);
    for (KeyValue& v : values)
        if (SameName(v.name, name)) {
            v.type = type;
            v.data = std::move(bytes);
            return;
        }
    KeyValue v;
    v.name = name;
    v.type = type;
    v.data = std::move(bytes);
    values.push_back(std::move(v));
}

Table DefaultTable() {
    Interface card;
    card.path = "\\\\?\\root#olvcard#0000#{51275229-0ed0-41f8-9b56-0d9395788723}";
    card.friendlyName = "OLVantra Virtual Card";
    card.description = "OLVantra DVB-S2 receiver (virtual)";
    return Table{card};
}

namespace {

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r'))
        --e;
    return s.substr(b, e - b);
}

std::string Lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "{51275229-0ED0-41F8-9B56-0D9395788723}"
bool ParseGuid(const std::string& s, GUID& guid) {
    static const char kShape[] = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
    if (s.size() != sizeof kShape - 1) return false;
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i < s.size(); ++i) {
        if (kShape[i] != 'X') {
            if (s[i] != kShape[i]) return false;
            continue;
        }
        if (HexDigit(s[i]) < 0) return false;
    }
    std::string hex;
    for (char c : s)
        if (HexDigit(c) >= 0 && c != '{' && c != '}' && c != '-') hex += c;
    auto field = [&](size_t from, size_t digits) {
        unsigned long v = 0;
        for (size_t i = 0; i < digits; ++i)
            v = v * 16 + static_cast<unsigned>(HexDigit(hex[from + i]));
        return v;
    };
    guid.Data1 = static_cast<uint32_t>(field(0, 8));
    guid.Data2 = static_cast<uint16_t>(field(8, 4));
    guid.Data3 = static_cast<uint16_t>(field(12, 4));
    for (size_t i = 0; i < 8; ++i)
        guid.Data4[i] = static_cast<uint8_t>(field(16 + 2 * i, 2));
    return true;
}

bool ParseNumber(const std::string& s, unsigned long long limit, unsigned long long& value) {
    if (s.empty()) return false;
    int base = 10;
    size_t i = 0;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        i = 2;
    }
    value = 0;
    for (; i < s.size(); ++i) {
        int d = HexDigit(s[i]);
        if (d < 0 || d >= base) return false;
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        if (value > limit) return false;
    }
    return true;
}

// "dword:N" (decimal or 0x hex) or "hex(T):xx xx ..." (bytes separated by spaces or commas).
bool ParseValueData(const std::string& s, KeyValue& value) {
    std::string lower = Lower(s);
    unsigned long long n = 0;
    if (lower.rfind("dword:", 0) == 0) {
        if (!ParseNumber(Trim(s.substr(6)), 0xFFFFFFFFull, n)) return false;
        value.type = REG_DWORD;
        value.data.clear();
        for (int i = 0; i < 4; ++i)
            value.data.push_back(static_cast<unsigned char>(n >> (8 * i)));
        return true;
    }
    if (lower.rfind("hex(", 0) != 0) return false;
    size_t close = s.find("):");
    if (close == std::string::npos || !ParseNumber(s.substr(4, close - 4), 0xFFFFFFFFull, n))
        return false;
    value.type = static_cast<DWORD>(n);
    value.data.clear();
    std::string digits;
    for (size_t i = close + 2; i <= s.size(); ++i) {
        char c = i < s.size() ? s[i] : ' ';
        if (c == ' ' || c == ',' || c == '\t') {
            if (digits.empty()) continue;
            if (digits.size() != 2 || HexDigit(digits[0]) < 0 || HexDigit(digits[1]) < 0)
                return false;
            value.data.push_back(
                static_cast<unsigned char>(HexDigit(digits[0]) * 16 + HexDigit(digits[1])));
            digits.clear();
        } else {
            digits += c;
        }
    }
    return true;
}

} // namespace

ParseResult ParseTable(const std::string& text) {
    ParseResult result;
    std::vector<std::string> lines = SplitLines(text);
    Table table;
    std::vector<std::string> seen;                 // settings given in the current section
    std::unordered_set<std::string> values;        // value names of the current section
    std::unordered_map<std::string, size_t> paths; // every section's path: its first line
    auto fail = [&](size_t line, const std::string& what) {
        result.table.clear();
        result.errorLine = line;
        result.error = what;
        return result;
    };
    auto finishSection = [&]() -> std::string {
        if (table.empty()) return "";
        const Interface& last = table.back();
        if (last.path.empty()) return "this [interface] has no path";
        auto [earlier, added] = paths.emplace(Lower(last.path), last.firstLine);
        if (!added)
            return "this path is already used by the [interface] at line " +
                   std::to_string(earlier->second);
        return "";
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        size_t lineNo = i + 1;
        // A NUL would end the path or name where the C calls read it.
        if (lines[i].find('\0') != std::string::npos) return fail(lineNo, "a NUL byte in the line");
        std::string line = Trim(lines[i]);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            if (Lower(line) != "[interface]") return fail(lineNo, "unknown section " + line);
            std::string problem = finishSection();
            if (!problem.empty()) return fail(table.back().firstLine, problem);
            Interface entry;
            entry.firstLine = entry.lastLine = lineNo;
            table.push_back(entry);
            seen.clear();
            values.clear();
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            return fail(lineNo, "expected \"setting = value\", \"[interface]\" or a comment");
        if (table.empty()) return fail(lineNo, "setting before the first [interface]");
        Interface& entry = table.back();
        entry.lastLine = lineNo;
        std::string key = Trim(line.substr(0, eq));
        std::string value = Trim(line.substr(eq + 1));
        std::string lowerKey = Lower(key);
        if (lowerKey.rfind("value", 0) == 0 && key.size() > 5 &&
            (key[5] == ' ' || key[5] == '\t')) {
            KeyValue kv;
            kv.name = Trim(key.substr(5));
            kv.line = lineNo;
            if (!values.insert(Lower(kv.name)).second)
                return fail(lineNo, "value \"" + kv.name + "\" given twice in this [interface]");
            if (!ParseValueData(value, kv))
                return fail(lineNo,
                            "value data must be dword:N or hex(T):bytes, not \"" + value + "\"");
            entry.values.push_back(kv);
            continue;
        }
        for (const std::string& s : seen)
            if (s == lowerKey)
                return fail(lineNo, "\"" + key + "\" given twice in this [interface]");
        seen.push_back(lowerKey);
        if (lowerKey == "path") {
            if (value.empty()) return fail(lineNo, "empty path");
            entry.path = value;
        } else if (lowerKey == "present") {
            std::string v = Lower(value);
            if (v == "yes" || v == "true" || v == "1")
                entry.present = true;
            else if (v == "no" || v == "false" || v == "0")
                entry.present = false;
            else
                return fail(lineNo, "present must be yes or no, not \"" + value + "\"");
        } else if (lowerKey == "friendly-name") {
            entry.friendlyName = value;
        } else if (lowerKey == "description") {
            entry.description = value;
        } else if (lowerKey == "class") {
            if (!ParseGuid(value, entry.interfaceClass))
                return fail(lineNo, "class must be a GUID in braces, not \"" + value + "\"");
        } else if (lowerKey == "hardware-key") {
            std::string v = Lower(value);
            if (v == "writable")
                entry.keyAccess = OLVP_KEY_WRITABLE;
            else if (v == "read-only")
                entry.keyAccess = OLVP_KEY_READ_ONLY;
            else if (v == "none")
                entry.keyAccess = OLVP_KEY_NONE;
            else
                return fail(lineNo, "hardware-key must be writable, read-only or none, not \"" +
                                        value + "\"");
        } else {
            return fail(lineNo, "unknown setting \"" + key + "\"");
        }
    }
    std::string problem = finishSection();
    if (!problem.empty()) return fail(table.back().firstLine, problem);
    result.table = std::move(table);
    return result;
}

std::string FormatValueLine(const KeyValue& value) {
    char cell[32];
    std::string line = "value " + value.name + " = ";
    if (value.type == REG_DWORD && value.data.size() == 4) {
        unsigned long n = 0;
        for (int i = 3; i >= 0; --i)
            n = (n << 8) | value.data[static_cast<size_t>(i)];
        std::snprintf(cell, sizeof cell, "dword:%lu", n);
        return line + cell;
    }
    std::snprintf(cell, sizeof cell, "hex(%lu):", static_cast<unsigned long>(value.type));
    line += cell;
    for (size_t i = 0; i < value.data.size(); ++i) {
        std::snprintf(cell, sizeof cell, i == 0 ? "%02x" : " %02x", value.data[i]);
        line += cell;
    }
    return line;
}

bool ReadTableFile(const std::string& file, KeptFile& kept, std::string& text,
                   std::string& reason) {
    if (!ResolveKeptFile(file, kept, reason)) return false;
    if (!kept.exists) {
        reason = std::strerror(ENOENT);
        return false;
    }
    return ReadKeptFile(kept, kMaxTableFile, text, reason);
}

bool LoadTableFile(const std::string& file, Table& table, std::string& message, TableCache* cache) {
    table.clear();
    std::string text, reason;
    KeptFile kept;
    if (!ReadTableFile(file, kept, text, reason)) {
        message = "OLVantra platform: device table " + file + ": cannot read it (" + reason +
                  "); no devices";
        return false;
    }
    if (cache != nullptr && cache->file == file && cache->text == text) {
        table = cache->table;
        return true;
    }
    ParseResult parsed = ParseTable(text);
    if (!parsed.error.empty()) {
        message = "OLVantra platform: device table " + file + ", line " +
                  std::to_string(parsed.errorLine) + ": " + parsed.error + "; no devices";
        return false;
    }
    table = std::move(parsed.table);
    if (cache != nullptr) {
        cache->file = file;
        cache->text = std::move(text);
        cache->table = table;
    }
    return true;
}

LONG WriteValueToFile(const std::string& file, const std::string& path, const std::string& name,
                      DWORD type, const unsigned char* data, size_t length) {
    KeptFile kept;
    std::string text, reason;
    if (!ResolveKeptFile(file, kept, reason) || !kept.exists) return ERROR_KEY_DELETED;
    FileLock lock(kept);
    if (!lock.held()) return ERROR_ACCESS_DENIED;
    if (!ReadKeptFile(kept, kMaxTableFile, text, reason)) return ERROR_KEY_DELETED;
    ParseResult parsed = ParseTable(text);
    if (!parsed.error.empty()) return ERROR_KEY_DELETED;
    const Interface* entry = nullptr;
    for (const Interface& i : parsed.table)
        if (SameName(i.path, path)) entry = &i;
    if (entry == nullptr) return ERROR_KEY_DELETED;

    KeyValue value;
    value.name = name;
    value.type = type;
    value.data.assign(data, data + length);
    std::vector<std::string> lines = SplitLines(text);
    const KeyValue* existing = entry->find(name);
    if (existing != nullptr) {
        value.name = existing->name; // keep the spelling the file uses
        lines[existing->line - 1] = FormatValueLine(value);
    } else {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(entry->lastLine),
                     FormatValueLine(value));
    }
    std::string out;
    for (const std::string& l : lines)
        out += l + "\n";
    if (out.size() > kMaxTableFile) return ERROR_WRITE_FAULT;
    return ReplaceFileContents(kept, out.data(), out.size(), reason) ? ERROR_SUCCESS
                                                                     : ERROR_WRITE_FAULT;
}

} // namespace olvp
