#include "dvbtext.h"

#include <cerrno>
#include <string>
#include <vector>

#include <iconv.h>

namespace olvt {

namespace {

// The iconv name of the table that the selector bytes choose, and how many bytes they take.
const char* Table(const uint8_t* bytes, size_t length, size_t* skip, std::string* name) {
    *skip = 0;
    if (length == 0 || bytes[0] >= 0x20) return "ISO_6937"; // the default table, figure A.1
    uint8_t first = bytes[0];
    *skip = 1;
    static const char* const single[] = {nullptr,      "ISO-8859-5",  "ISO-8859-6",  "ISO-8859-7",
                                         "ISO-8859-8", "ISO-8859-9",  "ISO-8859-10", "ISO-8859-11",
                                         nullptr,      "ISO-8859-13", "ISO-8859-14", "ISO-8859-15"};
    if (first >= 0x01 && first <= 0x0B) return single[first];
    switch (first) {
    case 0x10: // 10 00 nn: ISO/IEC 8859-nn
        if (length < 3 || bytes[1] != 0 || bytes[2] == 0 || bytes[2] > 15 || bytes[2] == 12)
            return nullptr;
        *skip = 3;
        *name = "ISO-8859-" + std::to_string(bytes[2]);
        return name->c_str();
    case 0x11:
        return "UCS-2BE";
    case 0x12:
        return "EUC-KR";
    case 0x13:
        return "GB2312";
    case 0x14:
        return "BIG5";
    case 0x15:
        return "UTF-8";
    default:
        return nullptr;
    }
}

void AppendReplacement(std::string* out) {
    *out += "\xEF\xBF\xBD";
}

// The length of the well-formed UTF-8 sequence (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF) at text[at], 0 when there is none.
size_t SequenceLength(const std::string& text, size_t at) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char c = byte(at);
    size_t left = text.size() - at;
    if (c < 0x80) return 1;
    auto continuation = [&](size_t i) { return (byte(at + i) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && continuation(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !continuation(1) || !continuation(2)) return 0;
        unsigned char second = byte(at + 1);
        if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second >= 0xA0)) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !continuation(1) || !continuation(2) || !continuation(3)) return 0;
        unsigned char second = byte(at + 1);
        if ((c == 0xF0 && second < 0x90) || (c == 0xF4 && second >= 0x90)) return 0;
        return 4;
    }
    return 0;
}

} // namespace

std::string DvbTextToUtf8(const uint8_t* bytes, size_t length) {
    size_t skip = 0;
    std::string name;
    const char* table = Table(bytes, length, &skip, &name);
    std::string out;
    if (table == nullptr) {
        // A reserved selector: the printable ASCII that follows, the rest replaced.
        for (size_t i = 1; i < length; ++i)
            if (bytes[i] >= 0x20 && bytes[i] < 0x7F)
                out += static_cast<char>(bytes[i]);
            else if (bytes[i] >= 0xA0)
                AppendReplacement(&out);
        return out;
    }
    bool wide = table[0] == 'U' && table[1] == 'C';
    // Control codes of the one-byte tables (80 to 9F: emphasis, CR/LF) are dropped; CR/LF (8A)
    // becomes a space.
    std::vector<char> input;
    for (size_t i = skip; i < length; ++i) {
        uint8_t c = bytes[i];
        if (!wide && table[0] != 'U' && c >= 0x80 && c <= 0x9F) {
            if (c == 0x8A) input.push_back(' ');
            continue;
        }
        if (!wide && c < 0x20) continue;
        input.push_back(static_cast<char>(c));
    }
    iconv_t cd = iconv_open("UTF-8", table);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        for (char c : input)
            if (static_cast<unsigned char>(c) < 0x80)
                out += c;
            else
                AppendReplacement(&out);
        return out;
    }
    char* in = input.data();
    size_t inLeft = input.size();
    std::vector<char> buffer(input.size() * 4 + 16);
    while (inLeft > 0) {
        char* to = buffer.data();
        size_t toLeft = buffer.size();
        size_t result = iconv(cd, &in, &inLeft, &to, &toLeft);
        out.append(buffer.data(), buffer.size() - toLeft);
        if (result == static_cast<size_t>(-1)) {
            if (errno == E2BIG) continue;
            // EILSEQ or EINVAL: a byte the table does not have, or a sequence cut short.
            AppendReplacement(&out);
            size_t step = wide ? 2 : 1;
            step = step < inLeft ? step : inLeft;
            in += step;
            inLeft -= step;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    // Well-formed UTF-8 only (a converter may pass on what the standard does not allow), without
    // control codes: C0, and C1 (U+0080 to U+009F) of the UCS-2 and UTF-8 tables.
    std::string clean;
    for (size_t i = 0; i < out.size();) {
        size_t length = SequenceLength(out, i);
        if (length == 0) {
            AppendReplacement(&clean);
            ++i;
            continue;
        }
        auto c = static_cast<unsigned char>(out[i]);
        bool control =
            c < 0x20 || c == 0x7F || (c == 0xC2 && static_cast<unsigned char>(out[i + 1]) <= 0x9F);
        if (!control) clean.append(out, i, length);
        i += length;
    }
    return clean;
}

} // namespace olvt
