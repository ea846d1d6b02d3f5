// RTSP/1.0 and HTTP/1.x messages as the server reads and writes them (RFC 2326 section 6 and 7,
// RFC 7230): a request line, header lines, an optional body of Content-Length bytes. The parser
// reads one request from the front of a connection's input and refuses anything beyond its
// limits, so that a client cannot make the server hold more than kMaxHeaderBytes + kMaxBodyBytes.
#ifndef SATIP_MESSAGE_H
#define SATIP_MESSAGE_H

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace satip {

constexpr size_t kMaxHeaderBytes = 8192; // request line and headers, up to the empty line
constexpr size_t kMaxHeaderLines = 64;
constexpr size_t kMaxBodyBytes = 4096;

struct Request {
    std::string method;
    std::string uri;
    std::string version; // "RTSP/1.0", "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of the first header of that name (names compare without regard to case).
    const std::string* Header(std::string_view name) const;
};

enum class ParseStatus {
    kIncomplete, // more bytes are needed
    kComplete,   // one request read; *consumed says how many bytes it took
    kMalformed,  // not a request line and headers: answer 400 and close
    kTooLarge,   // beyond the limits above: answer 400 and close
};

// Reads one request from the front of input. Lines end with CRLF or a bare LF.
ParseStatus ParseRequest(std::string_view input, Request* request, size_t* consumed);

// A response: status line, headers in the order given, Content-Length when there is a body.
struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    void Add(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
    }
    // protocol: "RTSP/1.0" or "HTTP/1.0"/"HTTP/1.1".
    std::string Serialize(std::string_view protocol) const;
};

// Transport of a SETUP: RTP over UDP to client ports, or interleaved in the connection.
struct TransportSpec {
    bool interleaved = false;
    unsigned first = 0, second = 0;
};

// The Transport header of a SETUP: "RTP/AVP;unicast;client_port=a-b", "RTP/AVP/UDP;...",
// "RTP/AVP/TCP;interleaved=a-b" (the first of a list that the server offers). Returns 0, 400
// (malformed) or 461 (no transport the server offers: multicast, another profile).
int ParseTransport(std::string_view header, TransportSpec* spec);

// The target of a request: "rtsp://host:port/", "/stream=3?addpids=17", "*". stream 0: none
// named. False for any other path.
struct Target {
    unsigned stream = 0;
    std::string query;
};

bool ParseTarget(std::string_view uri, Target* target);

const char* ReasonPhrase(int status);

bool EqualsNoCase(std::string_view a, std::string_view b);

} // namespace satip

#endif
