/*
 * Turns the raw bytes of RTSP and HTTP requests into checked fields and builds the reply text.
 * ParseRequest cuts the front of a connection's input into lines that stay views of that input,
 * tests them with the small helpers, and copies the parts into a Request only as they pass.
 * ParseTransport and ParseTarget then work on single strings, such as a header value or the
 * request's uri. Nothing is remembered between calls, so after kIncomplete the caller passes the
 * same bytes again with more appended.
 */
#include "satip/message.h"

#include <strings.h>

namespace satip {

namespace {

// The cast to unsigned keeps bytes from 0x80 up from turning negative where char is signed, so
// they fail the upper bound. Space and tab fail the lower one.
bool IsTokenChar(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127) return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Tab passes because header values may contain it. Bytes from 0x80 up pass too, so text that is
// not ASCII is accepted in values and in the uri.
bool HasControl(std::string_view text) {
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((u < 32 && c != '\t') || u == 127) return true;
    }
    return false;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The next line of text from *at, without its CR LF or LF; false when no line end follows.
bool NextLine(std::string_view text, size_t* at, std::string_view* line) {
    size_t end = text.find('\n', *at);
    // An unterminated tail is not a line yet: *at stays put.
    if (end == std::string_view::npos) return false;
    size_t stop = end;
    // The bound keeps an empty line from looking at the byte before its own start. Just one CR is
    // dropped; another one left in a request or header line is refused later by HasControl.
    if (stop > *at && text[stop - 1] == '\r') --stop;
    *line = text.substr(*at, stop - *at);
    *at = end + 1;
    return true;
}

// Reads "a-b", or a lone "a" as the pair a and a+1: "5000" gives 5000 and 5001, while a lone
// "65535" with max 65535 fails because its partner would be 65536.
bool ParseRange(std::string_view text, unsigned max, unsigned* first, unsigned* second) {
    size_t dash = text.find('-');
    auto number = [max](std::string_view digits, unsigned* value) {
        // Five digits reach at most 99999, so the sum below cannot overflow before it is compared
        // with max.
        if (digits.empty() || digits.size() > 5) return false;
        unsigned result = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            result = result * 10 + static_cast<unsigned>(c - '0');
        }
        if (result > max) return false;
        *value = result;
        return true;
    };
    if (!number(text.substr(0, dash), first)) return false;
    if (dash == std::string_view::npos) {
        *second = *first + 1;
        return *second <= max;
    }
    return number(text.substr(dash + 1), second);
}

} // namespace

// Sizes are compared first because the views need not end in a null byte, and the size then bounds
// strncasecmp.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The pointer refers into headers, so it holds only while that vector is unchanged.
const std::string* Request::Header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (EqualsNoCase(key, name)) return &value;
    return nullptr;
}

// *request and *consumed are written only on kComplete; on any other status the caller's values
// stay as they were.
ParseStatus ParseRequest(std::string_view input, Request* request, size_t* consumed) {
    // The header block ends at the first empty line.
    size_t at = 0;
    std::string_view line;
    std::vector<std::string_view> lines;
    bool ended = false;
    // Empty lines before a request line are skipped (RFC 7230 section 3.5).
    while (true) {
        size_t before = at;
        if (!NextLine(input, &at, &line)) {
            at = before;
            break;
        }
        // at counts line ends and skipped empty lines too, so a client sending nothing but empty
        // lines also runs into the limit.
        if (at > kMaxHeaderBytes) return ParseStatus::kTooLarge;
        if (line.empty()) {
            if (lines.empty()) continue;
            ended = true;
            break;
        }
        // The extra one is the request line, which shares the vector with the headers.
        if (lines.size() == kMaxHeaderLines + 1) return ParseStatus::kTooLarge;
        lines.push_back(line);
    }
    // Without an empty line the input may still grow, but once it exceeds the limit waiting for
    // more is pointless. Past this point lines holds at least the request line, which makes
    // front() valid.
    if (!ended)
        return input.size() > kMaxHeaderBytes ? ParseStatus::kTooLarge : ParseStatus::kIncomplete;

    Request parsed;
    std::string_view first = lines.front();
    if (HasControl(first)) return ParseStatus::kMalformed;
    size_t space1 = first.find(' ');
    size_t space2 = space1 == std::string_view::npos ? space1 : first.find(' ', space1 + 1);
    // Exactly two spaces are allowed. In "GET / HTTP/1.1" they stand at 3 and 5, giving "GET", "/"
    // and "HTTP/1.1".
    if (space2 == std::string_view::npos || first.find(' ', space2 + 1) != std::string_view::npos)
        return ParseStatus::kMalformed;
    std::string_view method = first.substr(0, space1);
    std::string_view uri = first.substr(space1 + 1, space2 - space1 - 1);
    std::string_view version = first.substr(space2 + 1);
    if (method.empty() || uri.empty() || version.empty()) return ParseStatus::kMalformed;
    for (char c : method)
        if (!IsTokenChar(c)) return ParseStatus::kMalformed;
    parsed.method = method;
    parsed.uri = uri;
    parsed.version = version;

    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view header = lines[i];
        size_t colon = header.find(':');
        // A missing colon or an empty name is refused here. The token check below also rejects a
        // space before the colon.
        if (colon == 0 || colon == std::string_view::npos || HasControl(header))
            return ParseStatus::kMalformed;
        std::string_view name = header.substr(0, colon);
        for (char c : name)
            if (!IsTokenChar(c)) return ParseStatus::kMalformed; // also folded lines
        parsed.headers.emplace_back(std::string(name), std::string(Trim(header.substr(colon + 1))));
    }

    size_t bodyLength = 0;
    if (const std::string* length = parsed.Header("Content-Length")) {
        // Nine digits stay below 2^32, so once the loop has admitted digits only, stoul can
        // neither throw nor overflow.
        if (length->empty() || length->size() > 9) return ParseStatus::kMalformed;
        for (char c : *length)
            if (c < '0' || c > '9') return ParseStatus::kMalformed;
        bodyLength = static_cast<size_t>(std::stoul(*length));
        if (bodyLength > kMaxBodyBytes) return ParseStatus::kTooLarge;
    }
    // at never passes the end of input, so the subtraction cannot wrap. Bytes after the body are
    // left for the next request.
    if (input.size() - at < bodyLength) return ParseStatus::kIncomplete;
    parsed.body = input.substr(at, bodyLength);
    *consumed = at + bodyLength;
    *request = std::move(parsed);
    return ParseStatus::kComplete;
}

// Tries the comma-separated alternatives in order and takes the first usable one.
// "RTP/AVP;multicast,RTP/AVP/TCP" notes 461 for the first, then returns 0 with channels 0 and 1
// from the second. If none fits, the code of the last one is returned.
int ParseTransport(std::string_view header, TransportSpec* spec) {
    int result = 400;
    size_t at = 0;
    while (at <= header.size()) {
        size_t comma = header.find(',', at);
        std::string_view option = header.substr(
            at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        // Stepping one past the end stops the loop after the last alternative; the semicolon loop
        // below ends the same way.
        at = comma == std::string_view::npos ? header.size() + 1 : comma + 1;
        std::vector<std::string_view> parts;
        for (size_t p = 0; p <= option.size();) {
            size_t semi = option.find(';', p);
            std::string_view part = option.substr(
                p, semi == std::string_view::npos ? std::string_view::npos : semi - p);
            while (!part.empty() && part.front() == ' ')
                part.remove_prefix(1);
            parts.push_back(part);
            p = semi == std::string_view::npos ? option.size() + 1 : semi + 1;
        }
        TransportSpec candidate;
        std::string_view profile = parts.front();
        if (profile == "RTP/AVP/TCP")
            candidate.interleaved = true;
        else if (profile != "RTP/AVP" && profile != "RTP/AVP/UDP") {
            result = 461;
            continue;
        }
        bool ports = false, multicast = false;
        for (size_t i = 1; i < parts.size(); ++i) {
            std::string_view part = parts[i];
            if (part == "multicast") multicast = true;
            std::string_view key = candidate.interleaved ? "interleaved=" : "client_port=";
            if (part.substr(0, key.size()) == key) {
                unsigned max = candidate.interleaved ? 255 : 65535;
                // A bad range ends the whole parse with 400, even if a later alternative would
                // fit. Port 0 is refused for UDP, whereas 0 is a valid interleaved channel.
                if (!ParseRange(part.substr(key.size()), max, &candidate.first,
                                &candidate.second) ||
                    (!candidate.interleaved && candidate.first == 0))
                    return 400;
                ports = true;
            }
        }
        if (multicast) {
            result = 461;
            continue;
        }
        // Interleaved channels can default to 0 and 1, but UDP has no destination without
        // client_port.
        if (!ports) {
            if (candidate.interleaved) {
                candidate.first = 0;
                candidate.second = 1;
            } else {
                result = 400;
                continue;
            }
        }
        *spec = candidate;
        return 0;
    }
    return result;
}

bool ParseTarget(std::string_view uri, Target* target) {
    if (uri == "*") return true;
    for (std::string_view scheme : {"rtsp://", "http://"})
        if (uri.substr(0, scheme.size()) == scheme) {
            uri.remove_prefix(scheme.size());
            size_t slash = uri.find_first_of("/?");
            uri = slash == std::string_view::npos ? std::string_view("/") : uri.substr(slash);
        }
    size_t question = uri.find('?');
    std::string_view path = uri.substr(0, question);
    // The query is stored before the path is checked, so it may be filled even when the result is
    // false.
    if (question != std::string_view::npos) target->query = uri.substr(question + 1);
    if (path.empty() || path == "/") return true;
    if (path.back() == '/') path.remove_suffix(1);
    std::string_view prefix = "/stream=";
    if (path.substr(0, prefix.size()) != prefix) return false;
    std::string_view digits = path.substr(prefix.size());
    if (digits.empty() || digits.size() > 5) return false;
    unsigned id = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        id = id * 10 + static_cast<unsigned>(c - '0');
    }
    // 0 is refused because Target uses it for no stream named.
    if (id == 0 || id > 65535) return false;
    target->stream = id;
    return true;
}

const char* ReasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 414:
        return "Request-URI Too Long";
    case 453:
        return "Not Enough Bandwidth";
    case 454:
        return "Session Not Found";
    case 455:
        return "Method Not Valid in This State";
    case 461:
        return "Unsupported Transport";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 505:
        return "Version Not Supported";
    default:
        return "Error";
    }
}

// Content-Length is derived from body here, so callers should not add that header themselves for a
// reply with a body.
std::string Response::Serialize(std::string_view protocol) const {
    std::string out;
    out.reserve(128 + body.size());
    out.append(protocol);
    out += ' ';
    out += std::to_string(status);
    out += ' ';
    out += ReasonPhrase(status);
    out += "\r\n";
    for (const auto& [name, value] : headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

} // namespace satip
