// The SAT>IP server's readers of what clients send: the input is a connection's bytes, read as
// RTSP/HTTP requests one after another (as the server frames them), each request's target and
// SAT>IP query, its Transport header and the PID changes applied to a stream; and the input as
// one SSDP datagram.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "satip/message.h"
#include "satip/query.h"
#include "satip/ssdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string target;
    satip::ParseSearch(input, &target);
    satip::PidSet pids;
    while (!input.empty()) {
        satip::Request request;
        size_t consumed = 0;
        if (satip::ParseRequest(input, &request, &consumed) != satip::ParseStatus::kComplete)
            break;
        input.remove_prefix(consumed);
        satip::Target where;
        satip::Query query;
        std::string bad;
        if (satip::ParseTarget(request.uri, &where) && satip::ParseQuery(where.query, &query, &bad))
            satip::ApplyPids(query, &pids);
        satip::TransportSpec transport;
        if (const std::string* header = request.Header("Transport"))
            satip::ParseTransport(*header, &transport);
    }
    return 0;
}
