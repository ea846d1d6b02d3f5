#include "satip/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <vector>

#include "satip/message.h"
#include "satip/reader.h"
#include "satip/rtp.h"
#include "satip/ssdp.h"

namespace satip {

namespace {

constexpr const char* kMethods = "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER";
constexpr size_t kMaxOutput = 4 << 20;     // bytes queued on one connection
constexpr size_t kReadChunk = 64 * 1024;   // one recv
constexpr double kReportInterval = 0.2;    // RTCP status reports
constexpr double kHttpRequestTimeout = 10; // seconds for an HTTP request to arrive
constexpr unsigned kMaxSearchAnswers = 10; // SSDP answers per second
constexpr double kNotifyInterval = kSsdpMaxAge / 2.0;

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string AddressText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

// A listening or datagram socket bound to address:port; -1 with the reason in *why.
int BoundSocket(int type, const sockaddr_in& address, std::string* why) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *why = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (type == SOCK_STREAM && listen(fd, 16) != 0)) {
        *why = "bind to " + AddressText(address) + ":" + std::to_string(ntohs(address.sin_port)) +
               ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t LocalPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// The useful bit rate of a transponder in bytes per second: symbol rate, bits per symbol, the
// inner code rate (auto: 9/10), and for DVB-S the outer Reed-Solomon code (188/204).
double TransponderBytesPerSecond(const Tuning& tuning) {
    double bits = tuning.modulation == Modulation::k8Psk ? 3 : 2;
    double code = 0.9;
    switch (tuning.fec) {
    case 12:
        code = 1.0 / 2;
        break;
    case 23:
        code = 2.0 / 3;
        break;
    case 34:
        code = 3.0 / 4;
        break;
    case 35:
        code = 3.0 / 5;
        break;
    case 45:
        code = 4.0 / 5;
        break;
    case 56:
        code = 5.0 / 6;
        break;
    case 78:
        code = 7.0 / 8;
        break;
    case 89:
        code = 8.0 / 9;
        break;
    case 910:
        code = 9.0 / 10;
        break;
    default:
        break;
    }
    double outer = tuning.system == DeliverySystem::kDvbS ? 188.0 / 204 : 1;
    return tuning.symbolRate * 1000.0 * bits * code * outer / 8;
}

// The body of a refused tuner request: AcquireTuner's 400 is a front end that does not exist,
// its 503 none free.
std::string RefusalBody(int status) {
    return status == 503 ? "No-More: frontends" : status == 400 ? "Check-Syntax: fe" : "";
}

Response Error(int status, std::string_view body = {}) {
    Response response;
    response.status = status;
    if (!body.empty()) {
        response.Add("Content-Type", "text/parameters");
        response.body = std::string(body) + "\r\n";
    }
    return response;
}

} // namespace

class Server::Impl {
  public:
    Impl(Frontend& frontend, ServerOptions options)
        : frontend_(frontend), options_(std::move(options)), random_(std::random_device()()) {
        tuners_.resize(frontend_.TunerCount());
        device_.uuid = options_.uuid.empty() ? MakeUuid() : options_.uuid;
        device_.tuners = static_cast<unsigned>(tuners_.size());
        device_.bootId = static_cast<unsigned>(std::time(nullptr) & 0x7FFFFFFF);
    }

    ~Impl() {
        for (auto& [id, stream] : streams_)
            CloseStreamSockets(*stream);
        for (auto& [id, connection] : connections_)
            close(connection.fd);
        for (int fd : {rtspListener_, httpListener_, ssdpSocket_})
            if (fd >= 0) close(fd);
    }

    bool Start(std::string* why);
    void Run(const std::atomic<bool>& stop);
    std::string ssdpProblem_; // why SSDP is off although asked for

    uint16_t rtspPort_ = 0, httpPort_ = 0;
    DeviceIdentity device_;

    ServerCounters Counters() const {
        ServerCounters counters;
        counters.requests = requests_.load();
        counters.rtpPackets = rtpPackets_.load();
        counters.tsPackets = tsPackets_.load();
        counters.droppedPackets = dropped_.load();
        counters.sessionsTimedOut = timedOut_.load();
        return counters;
    }

  private:
    struct Connection {
        int fd = -1;
        bool http = false;
        sockaddr_in peer{};
        sockaddr_in local{};
        std::string in;
        std::string out;
        double opened = 0;
        double lastInput = 0;
        double tokens = 0;
        double tokenTime = 0;
        bool closing = false;   // close once out is written
        bool dead = false;      // close now
        bool streaming = false; // an HTTP stream: input is read and dropped
    };

    enum class Kind { kUdp, kInterleaved, kHttp };

    struct Stream {
        unsigned id = 0;
        std::string session; // empty for an HTTP stream
        Kind kind = Kind::kUdp;
        uint64_t connection = 0; // interleaved and HTTP: the connection that carries it
        Tuning tuning;
        unsigned tuner = 0;
        PidSet pids;
        bool playing = false;
        std::unique_ptr<StreamReader> reader; // while playing
        int rtpFd = -1, rtcpFd = -1;
        uint16_t serverPort = 0;
        unsigned clientRtp = 0, clientRtcp = 0; // UDP ports, or interleaved channels
        RtpSender rtp{0};
        double lastSeen = 0, lastReport = 0;
    };

    struct TunerSlot {
        bool tuned = false;
        Tuning tuning;
        unsigned users = 0;
    };

    // RTSP
    void HandleRtsp(uint64_t id, Connection& connection, const Request& request);
    Response Setup(Connection& connection, uint64_t id, const Request& request, const Target& t);
    Response Play(const Connection& connection, const Request& request, const Target& target);
    Response Teardown(const Request& request, const Target& target);
    Response Describe(Connection& connection, const Request& request, const Target& target);
    // HTTP
    void HandleHttp(uint64_t id, Connection& connection, const Request& request);

    // The stream of the request's Session header: null with *status 454 (unknown session).
    Stream* SessionStream(const Request& request, int* status);
    // Tuner for a new stream or a new transponder; 0, 400 (no such fe) or 503 (none free).
    int AcquireTuner(const Tuning& tuning, unsigned* tuner, std::string* why);
    void ReleaseTuner(unsigned tuner);
    // Applies the tuning and PID parameters of query to stream: 0 or an error status.
    int Apply(Stream& stream, const Query& query, std::string* body);
    // Opens the stream's source or sets its PIDs: false when the card has no filter left.
    bool UpdateSource(Stream& stream);
    void RemoveStream(unsigned id);
    bool OpenUdp(Stream& stream, const Connection& connection, std::string* why);
    void CloseStreamSockets(Stream& stream);
    std::string StatusOf(const Stream& stream);

    void Pump(Stream& stream);
    void Deliver(Stream& stream, const unsigned char* data, size_t length);
    void Report(Stream& stream, double now);

    void Accept(int listener, bool http, double now);
    void ReadConnection(uint64_t id, Connection& connection, double now);
    void ProcessInput(uint64_t id, Connection& connection);
    void WriteConnection(Connection& connection);
    void Send(Connection& connection, const Request& request, Response response);
    void Expire(double now);

    bool StartSsdp(std::string* why);
    void Announce(bool alive);
    void ServeSsdp(double now);
    std::string LocalAddressToward(const sockaddr_in& peer);

    Frontend& frontend_;
    ServerOptions options_;
    std::mt19937_64 random_;
    sockaddr_in bindAddress_{};
    int rtspListener_ = -1, httpListener_ = -1, ssdpSocket_ = -1;
    std::map<uint64_t, Connection> connections_;
    uint64_t nextConnection_ = 1;
    std::map<unsigned, std::unique_ptr<Stream>> streams_;
    unsigned nextStream_ = 1;
    std::vector<TunerSlot> tuners_;
    std::string taken_; // a stream's packets on their way from its reader to its client
    double lastNotify_ = 0;
    double searchWindow_ = 0;
    unsigned searchAnswers_ = 0;
    unsigned sdpVersion_ = 0;
    std::atomic<uint64_t> requests_{0}, rtpPackets_{0}, tsPackets_{0}, dropped_{0}, timedOut_{0};
};

bool Server::Impl::Start(std::string* why) {
    bindAddress_.sin_family = AF_INET;
    if (inet_pton(AF_INET, options_.address.c_str(), &bindAddress_.sin_addr) != 1) {
        *why = "not an IPv4 address: " + options_.address;
        return false;
    }
    if (tuners_.empty()) {
        *why = "the receiver has no tuner";
        return false;
    }
    sockaddr_in address = bindAddress_;
    address.sin_port = htons(options_.rtspPort);
    rtspListener_ = BoundSocket(SOCK_STREAM, address, why);
    if (rtspListener_ < 0) return false;
    address.sin_port = htons(options_.httpPort);
    httpListener_ = BoundSocket(SOCK_STREAM, address, why);
    if (httpListener_ < 0) return false;
    rtspPort_ = LocalPort(rtspListener_);
    httpPort_ = LocalPort(httpListener_);
    if (options_.ssdp && !StartSsdp(&ssdpProblem_) && ssdpSocket_ >= 0) {
        close(ssdpSocket_);
        ssdpSocket_ = -1;
    }
    return true;
}

bool Server::Impl::StartSsdp(std::string* why) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kSsdpPort);
    ssdpSocket_ = BoundSocket(SOCK_DGRAM, any, why);
    if (ssdpSocket_ < 0) return false;
    ip_mreq group{};
    inet_pton(AF_INET, kSsdpGroup, &group.imr_multiaddr);
    group.imr_interface = bindAddress_.sin_addr;
    unsigned char ttl = 2, loop = 1;
    setsockopt(ssdpSocket_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    setsockopt(ssdpSocket_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    if (bindAddress_.sin_addr.s_addr != htonl(INADDR_ANY))
        setsockopt(ssdpSocket_, IPPROTO_IP, IP_MULTICAST_IF, &bindAddress_.sin_addr,
                   sizeof bindAddress_.sin_addr);
    if (setsockopt(ssdpSocket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
        *why = std::string("joining ") + kSsdpGroup + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void Server::Impl::Run(const std::atomic<bool>& stop) {
    if (ssdpSocket_ >= 0) {
        Announce(true);
        lastNotify_ = Now();
    }
    std::vector<pollfd> fds;
    std::vector<uint64_t> owners; // the connection of each entry after the fixed ones
    while (!stop.load()) {
        fds.clear();
        owners.clear();
        fds.push_back({rtspListener_, POLLIN, 0});
        fds.push_back({httpListener_, POLLIN, 0});
        fds.push_back({ssdpSocket_, POLLIN, 0}); // -1 is ignored by poll
        for (auto& [id, connection] : connections_) {
            short events = POLLIN;
            if (!connection.out.empty()) events |= POLLOUT;
            fds.push_back({connection.fd, events, 0});
            owners.push_back(id);
        }
        bool playing = false;
        for (auto& [id, stream] : streams_)
            playing = playing || stream->playing;
        poll(fds.data(), fds.size(), playing ? 5 : 100);
        double now = Now();

        if (fds[0].revents & POLLIN) Accept(rtspListener_, false, now);
        if (fds[1].revents & POLLIN) Accept(httpListener_, true, now);
        if (ssdpSocket_ >= 0 && (fds[2].revents & POLLIN)) ServeSsdp(now);
        for (size_t i = 0; i < owners.size(); ++i) {
            auto it = connections_.find(owners[i]);
            if (it == connections_.end()) continue;
            short revents = fds[3 + i].revents;
            if (revents & (POLLIN | POLLHUP | POLLERR)) ReadConnection(it->first, it->second, now);
        }
        // Receiver reports and anything else a client sends to the RTCP ports are read and
        // dropped.
        for (auto& [id, stream] : streams_) {
            char drain[1500];
            for (int n = 0; stream->rtcpFd >= 0 && n < 8; ++n)
                if (recv(stream->rtcpFd, drain, sizeof drain, MSG_DONTWAIT) < 0) break;
        }
        for (auto& [id, stream] : streams_) {
            Pump(*stream);
            Report(*stream, now);
        }
        for (auto& [id, connection] : connections_)
            WriteConnection(connection);
        Expire(now);
        if (ssdpSocket_ >= 0 && now - lastNotify_ >= kNotifyInterval) {
            Announce(true);
            lastNotify_ = now;
        }
    }
    if (ssdpSocket_ >= 0) Announce(false);
}

void Server::Impl::Accept(int listener, bool http, double now) {
    for (int n = 0; n < 16; ++n) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (connections_.size() >= options_.maxClients || peer.sin_family != AF_INET) {
            close(fd);
            continue;
        }
        Connection connection;
        connection.fd = fd;
        connection.http = http;
        connection.peer = peer;
        length = sizeof connection.local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&connection.local), &length);
        connection.opened = connection.lastInput = connection.tokenTime = now;
        connection.tokens = 2.0 * options_.requestsPerSecond;
        connections_.emplace(nextConnection_++, std::move(connection));
    }
}

void Server::Impl::ReadConnection(uint64_t id, Connection& connection, double now) {
    char chunk[kReadChunk];
    ssize_t got = recv(connection.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        connection.dead = true;
        return;
    }
    if (got < 0) return;
    connection.lastInput = now;
    if (connection.streaming || connection.closing) return;
    connection.in.append(chunk, static_cast<size_t>(got));
    ProcessInput(id, connection);
}

void Server::Impl::ProcessInput(uint64_t id, Connection& connection) {
    while (!connection.in.empty() && !connection.closing && !connection.dead &&
           !connection.streaming) {
        // RTCP a client sends on an interleaved channel: '$', channel, length, data.
        if (!connection.http && connection.in[0] == '$') {
            if (connection.in.size() < 4) return;
            size_t length = (static_cast<unsigned char>(connection.in[2]) << 8) |
                            static_cast<unsigned char>(connection.in[3]);
            if (connection.in.size() < 4 + length) return;
            connection.in.erase(0, 4 + length);
            continue;
        }
        Request request;
        size_t consumed = 0;
        ParseStatus status = ParseRequest(connection.in, &request, &consumed);
        if (status == ParseStatus::kIncomplete) return;
        if (status != ParseStatus::kComplete) {
            Response response = Error(400);
            response.Add("Connection", "close");
            connection.out += response.Serialize(connection.http ? "HTTP/1.0" : "RTSP/1.0");
            connection.closing = true;
            connection.in.clear();
            return;
        }
        connection.in.erase(0, consumed);
        ++requests_;
        // Requests per second, with bursts of twice as many.
        double now = Now();
        connection.tokens =
            std::min(2.0 * options_.requestsPerSecond,
                     connection.tokens + (now - connection.tokenTime) * options_.requestsPerSecond);
        connection.tokenTime = now;
        if (connection.tokens < 1) {
            Response response = Error(503);
            response.Add("Connection", "close");
            Send(connection, request, std::move(response));
            connection.closing = true;
            return;
        }
        connection.tokens -= 1;
        if (connection.http)
            HandleHttp(id, connection, request);
        else
            HandleRtsp(id, connection, request);
    }
}

void Server::Impl::WriteConnection(Connection& connection) {
    while (!connection.out.empty() && !connection.dead) {
        ssize_t sent = send(connection.fd, connection.out.data(), connection.out.size(),
                            MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) connection.dead = true;
            break;
        }
        connection.out.erase(0, static_cast<size_t>(sent));
    }
    if (connection.closing && connection.out.empty()) connection.dead = true;
}

void Server::Impl::Send(Connection& connection, const Request& request, Response response) {
    if (const std::string* cseq = request.Header("CSeq"))
        response.headers.insert(response.headers.begin(), {"CSeq", *cseq});
    connection.out += response.Serialize(connection.http ? "HTTP/1.0" : "RTSP/1.0");
    // A client that sends requests and reads no answers is not kept.
    if (connection.out.size() > kMaxOutput) connection.dead = true;
}

void Server::Impl::Expire(double now) {
    std::vector<unsigned> expired;
    for (auto& [id, stream] : streams_)
        if (stream->kind != Kind::kHttp &&
            now - stream->lastSeen > static_cast<double>(options_.sessionTimeout))
            expired.push_back(id);
    for (unsigned id : expired) {
        RemoveStream(id);
        ++timedOut_;
    }
    for (auto it = connections_.begin(); it != connections_.end();) {
        Connection& connection = it->second;
        bool idle = !connection.streaming && connection.out.empty() &&
                    now - connection.lastInput >
                        (connection.http ? kHttpRequestTimeout
                                         : std::max(30.0, 2.0 * options_.sessionTimeout));
        if (!connection.dead && !idle) {
            ++it;
            continue;
        }
        // What the connection carried goes with it.
        std::vector<unsigned> carried;
        for (auto& [id, stream] : streams_)
            if (stream->kind != Kind::kUdp && stream->connection == it->first)
                carried.push_back(id);
        for (unsigned id : carried)
            RemoveStream(id);
        close(connection.fd);
        it = connections_.erase(it);
    }
}

// --- RTSP ---------------------------------------------------------------------------------

void Server::Impl::HandleRtsp(uint64_t id, Connection& connection, const Request& request) {
    Response response;
    Target target;
    int status = 0;
    if (request.version != "RTSP/1.0") {
        response = Error(505);
    } else if (request.Header("CSeq") == nullptr) {
        response = Error(400);
    } else if (!ParseTarget(request.uri, &target)) {
        response = Error(404);
    } else if (request.method == "SETUP") {
        response = Setup(connection, id, request, target);
    } else if (request.method == "PLAY") {
        response = Play(connection, request, target);
    } else if (request.method == "TEARDOWN") {
        response = Teardown(request, target);
    } else if (request.method == "DESCRIBE") {
        response = Describe(connection, request, target);
    } else if (request.method == "OPTIONS" || request.method == "GET_PARAMETER") {
        // Keep-alives: a Session header names a live session.
        Stream* stream = nullptr;
        if (request.Header("Session") != nullptr &&
            (stream = SessionStream(request, &status)) == nullptr) {
            response = Error(status);
        } else {
            if (request.method == "OPTIONS") response.Add("Public", kMethods);
            if (stream != nullptr) response.Add("Session", stream->session);
        }
    } else {
        response = Error(405);
        response.Add("Allow", kMethods);
    }
    Send(connection, request, std::move(response));
}

Server::Impl::Stream* Server::Impl::SessionStream(const Request& request, int* status) {
    *status = 454;
    const std::string* header = request.Header("Session");
    if (header == nullptr) return nullptr;
    std::string id = header->substr(0, header->find(';'));
    while (!id.empty() && id.back() == ' ')
        id.pop_back();
    for (auto& [number, stream] : streams_)
        if (!stream->session.empty() && stream->session == id) {
            stream->lastSeen = Now();
            return stream.get();
        }
    return nullptr;
}

int Server::Impl::AcquireTuner(const Tuning& tuning, unsigned* tuner, std::string* why) {
    auto usable = [&](unsigned index) {
        const TunerSlot& slot = tuners_[index];
        return slot.users == 0 || (slot.tuned && slot.tuning.SameTransponder(tuning));
    };
    int chosen = -1;
    if (tuning.fe != 0) {
        if (tuning.fe > tuners_.size()) return 400;
        if (usable(tuning.fe - 1)) chosen = static_cast<int>(tuning.fe - 1);
    } else {
        // A tuner on the same transponder first, then a free one.
        for (unsigned index = 0; index < tuners_.size() && chosen < 0; ++index)
            if (tuners_[index].users > 0 && usable(index)) chosen = static_cast<int>(index);
        for (unsigned index = 0; index < tuners_.size() && chosen < 0; ++index)
            if (tuners_[index].users == 0) chosen = static_cast<int>(index);
    }
    if (chosen < 0) return 503;
    TunerSlot& slot = tuners_[static_cast<unsigned>(chosen)];
    if (slot.users == 0) {
        if (!frontend_.Tune(static_cast<unsigned>(chosen), tuning, why)) return 500;
        slot.tuned = true;
        slot.tuning = tuning;
    }
    ++slot.users;
    *tuner = static_cast<unsigned>(chosen);
    return 0;
}

void Server::Impl::ReleaseTuner(unsigned tuner) {
    TunerSlot& slot = tuners_[tuner];
    if (slot.users > 0 && --slot.users == 0) {
        slot.tuned = false;
        frontend_.Release(tuner);
    }
}

int Server::Impl::Apply(Stream& stream, const Query& query, std::string* body) {
    if (query.tuning) {
        Tuning tuning = *query.tuning;
        bool sameTuner = tuning.fe == 0 || tuning.fe == stream.tuner + 1;
        if (tuning.SameTransponder(stream.tuning) && sameTuner) {
            stream.tuning = tuning;
        } else {
            // Another transponder. A stream alone on its tuner retunes it, unless another tuner
            // is on that transponder already; otherwise it takes a tuner for the new one before
            // it gives its own back, so that a refusal leaves it as it was.
            std::string why;
            TunerSlot& mine = tuners_[stream.tuner];
            bool alone = mine.users == 1 && sameTuner;
            for (const TunerSlot& slot : tuners_)
                if (&slot != &mine && slot.users > 0 && slot.tuning.SameTransponder(tuning))
                    alone = false;
            if (alone) {
                stream.reader.reset();
                mine.tuning = tuning;
                stream.tuning = tuning;
                if (!frontend_.Tune(stream.tuner, tuning, &why)) {
                    if (stream.playing) UpdateSource(stream);
                    return 500;
                }
            } else {
                unsigned tuner = 0;
                int status = AcquireTuner(tuning, &tuner, &why);
                if (status != 0) {
                    *body = RefusalBody(status);
                    return status;
                }
                stream.reader.reset();
                ReleaseTuner(stream.tuner);
                stream.tuner = tuner;
                stream.tuning = tuning;
            }
        }
    }
    PidSet previous = stream.pids;
    if (!ApplyPids(query, &stream.pids)) {
        *body = "No-More: pids";
        return 453;
    }
    if (stream.playing && !UpdateSource(stream)) {
        stream.pids = previous;
        UpdateSource(stream);
        *body = "No-More: pids";
        return 453;
    }
    return 0;
}

bool Server::Impl::UpdateSource(Stream& stream) {
    double rate = TransponderBytesPerSecond(stream.tuning) * options_.rateHeadroom;
    if (!stream.reader) {
        std::unique_ptr<PidStream> source = frontend_.OpenStream(stream.tuner, stream.pids);
        if (!source) return false;
        stream.reader = std::make_unique<StreamReader>(std::move(source), rate);
        return true;
    }
    stream.reader->SetRate(rate);
    return stream.reader->SetPids(stream.pids);
}

bool Server::Impl::OpenUdp(Stream& stream, const Connection& connection, std::string* why) {
    // An even RTP port and the odd one above it for RTCP, on the address the client reached.
    for (int attempt = 0; attempt < 32; ++attempt) {
        sockaddr_in address = connection.local;
        address.sin_port = 0;
        int rtp = BoundSocket(SOCK_DGRAM, address, why);
        if (rtp < 0) return false;
        uint16_t port = LocalPort(rtp);
        if (port % 2 != 0 || port == 65535) {
            close(rtp);
            continue;
        }
        address.sin_port = htons(static_cast<uint16_t>(port + 1));
        std::string ignored;
        int rtcp = BoundSocket(SOCK_DGRAM, address, &ignored);
        if (rtcp < 0) {
            close(rtp);
            continue;
        }
        // Media goes only to the address the RTSP request came from.
        sockaddr_in peer = connection.peer;
        peer.sin_port = htons(static_cast<uint16_t>(stream.clientRtp));
        int one = connect(rtp, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
        peer.sin_port = htons(static_cast<uint16_t>(stream.clientRtcp));
        int two = connect(rtcp, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
        if (one != 0 || two != 0) {
            *why = std::string("connect: ") + std::strerror(errno);
            close(rtp);
            close(rtcp);
            return false;
        }
        stream.rtpFd = rtp;
        stream.rtcpFd = rtcp;
        stream.serverPort = port;
        return true;
    }
    *why = "no pair of UDP ports";
    return false;
}

void Server::Impl::CloseStreamSockets(Stream& stream) {
    for (int* fd : {&stream.rtpFd, &stream.rtcpFd})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

void Server::Impl::RemoveStream(unsigned id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    Stream& stream = *it->second;
    stream.reader.reset();
    CloseStreamSockets(stream);
    ReleaseTuner(stream.tuner);
    streams_.erase(it);
}

Response Server::Impl::Setup(Connection& connection, uint64_t id, const Request& request,
                             const Target& target) {
    Query query;
    std::string bad;
    if (!ParseQuery(target.query, &query, &bad)) return Error(400, "Check-Syntax: " + bad);
    int status = 0;
    Stream* stream = nullptr;
    if (request.Header("Session") != nullptr) {
        stream = SessionStream(request, &status);
        if (stream == nullptr) return Error(status);
        if (target.stream != 0 && target.stream != stream->id) return Error(454);
        std::string body;
        if ((status = Apply(*stream, query, &body)) != 0) return Error(status, body);
    } else {
        if (target.stream != 0) return Error(454); // joining a stream needs its session
        if (!query.tuning) return Error(400, "Check-Syntax: freq");
        const std::string* transportHeader = request.Header("Transport");
        if (transportHeader == nullptr) return Error(400);
        TransportSpec spec;
        if ((status = ParseTransport(*transportHeader, &spec)) != 0) return Error(status);
        if (streams_.size() >= options_.maxSessions) return Error(503, "No-More: sessions");
        auto created = std::make_unique<Stream>();
        created->kind = spec.interleaved ? Kind::kInterleaved : Kind::kUdp;
        created->connection = id;
        created->clientRtp = spec.first;
        created->clientRtcp = spec.second;
        std::string why;
        status = AcquireTuner(*query.tuning, &created->tuner, &why);
        if (status != 0) return Error(status, RefusalBody(status));
        created->tuning = *query.tuning;
        ApplyPids(query, &created->pids);
        if (!spec.interleaved && !OpenUdp(*created, connection, &why)) {
            ReleaseTuner(created->tuner);
            return Error(500);
        }
        // Session identifiers from the system's random source: they are what a client shows
        // to control its stream.
        std::random_device random;
        char session[17];
        std::snprintf(session, sizeof session, "%08x%08x", static_cast<unsigned>(random()),
                      static_cast<unsigned>(random()));
        created->session = session;
        created->rtp = RtpSender(static_cast<uint32_t>(random_()));
        while (streams_.count(nextStream_) != 0 || nextStream_ == 0)
            nextStream_ = nextStream_ % 65535 + 1;
        created->id = nextStream_;
        nextStream_ = nextStream_ % 65535 + 1;
        created->lastSeen = Now();
        stream = created.get();
        streams_.emplace(stream->id, std::move(created));
        ++sdpVersion_;
    }
    Response response;
    response.Add("Session",
                 stream->session + ";timeout=" + std::to_string(options_.sessionTimeout));
    response.Add("com.ses.streamID", std::to_string(stream->id));
    if (stream->kind == Kind::kInterleaved)
        response.Add("Transport",
                     "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(stream->clientRtp) + "-" +
                         std::to_string(stream->clientRtcp));
    else
        response.Add("Transport", "RTP/AVP;unicast;destination=" + AddressText(connection.peer) +
                                      ";source=" + AddressText(connection.local) +
                                      ";client_port=" + std::to_string(stream->clientRtp) + "-" +
                                      std::to_string(stream->clientRtcp) +
                                      ";server_port=" + std::to_string(stream->serverPort) + "-" +
                                      std::to_string(stream->serverPort + 1));
    return response;
}

Response Server::Impl::Play(const Connection& connection, const Request& request,
                            const Target& target) {
    int status = 0;
    Stream* stream = SessionStream(request, &status);
    if (stream == nullptr) return Error(status);
    if (target.stream != 0 && target.stream != stream->id)
        return Error(streams_.count(target.stream) != 0 ? 454 : 404);
    Query query;
    std::string bad;
    if (!ParseQuery(target.query, &query, &bad)) return Error(400, "Check-Syntax: " + bad);
    std::string body;
    if ((status = Apply(*stream, query, &body)) != 0) return Error(status, body);
    if (!stream->playing) {
        if (!UpdateSource(*stream)) return Error(453, "No-More: pids");
        stream->playing = true;
        stream->lastReport = Now();
    }
    Response response;
    response.Add("Session", stream->session);
    response.Add("Range", "npt=0.000-");
    response.Add("RTP-Info", "url=rtsp://" + AddressText(connection.local) + ":" +
                                 std::to_string(rtspPort_) +
                                 "/stream=" + std::to_string(stream->id) +
                                 ";seq=" + std::to_string(stream->rtp.nextSequence()));
    return response;
}

Response Server::Impl::Teardown(const Request& request, const Target& target) {
    int status = 0;
    Stream* stream = SessionStream(request, &status);
    if (stream == nullptr) return Error(status);
    if (target.stream != 0 && target.stream != stream->id)
        return Error(streams_.count(target.stream) != 0 ? 454 : 404);
    Response response;
    response.Add("Session", stream->session);
    RemoveStream(stream->id);
    ++sdpVersion_;
    return response;
}

std::string Server::Impl::StatusOf(const Stream& stream) {
    return StatusString(stream.tuning, stream.tuner + 1, frontend_.Signal(stream.tuner),
                        stream.pids);
}

Response Server::Impl::Describe(Connection& connection, const Request& request,
                                const Target& target) {
    int status = 0;
    if (request.Header("Session") != nullptr && SessionStream(request, &status) == nullptr)
        return Error(status);
    std::string local = AddressText(connection.local);
    std::string media;
    for (auto& [id, stream] : streams_) {
        if (stream->session.empty() || (target.stream != 0 && target.stream != id)) continue;
        media += "m=video 0 RTP/AVP 33\r\n"
                 "c=IN IP4 0.0.0.0\r\n"
                 "a=control:stream=" +
                 std::to_string(id) + "\r\na=fmtp:33 " + StatusOf(*stream) + "\r\n" +
                 (stream->playing ? "a=sendonly\r\n" : "a=inactive\r\n");
    }
    if (media.empty()) return Error(404);
    Response response;
    response.Add("Content-Type", "application/sdp");
    response.Add("Content-Base", "rtsp://" + local + ":" + std::to_string(rtspPort_) + "/");
    response.body = "v=0\r\no=- " + std::to_string(sdpVersion_) + " " +
                    std::to_string(sdpVersion_) + " IN IP4 " + local + "\r\ns=SatIPServer:1 " +
                    std::to_string(tuners_.size()) + ",0,0\r\nt=0 0\r\n" + media;
    return response;
}

// --- HTTP ---------------------------------------------------------------------------------

void Server::Impl::HandleHttp(uint64_t id, Connection& connection, const Request& request) {
    Target target;
    Response response;
    connection.closing = true; // one request per connection
    if (request.version.substr(0, 7) != "HTTP/1.") {
        response = Error(505);
    } else if (request.method != "GET") {
        response = Error(405);
        response.Add("Allow", "GET");
    } else if (request.uri == "/desc.xml") {
        response.Add("Content-Type", "text/xml; charset=\"utf-8\"");
        device_.location = "http://" + AddressText(connection.local) + ":" +
                           std::to_string(httpPort_) + "/desc.xml";
        response.body = DeviceDescription(device_);
    } else if (!ParseTarget(request.uri, &target) || target.stream != 0 || target.query.empty()) {
        response = Error(404);
    } else {
        Query query;
        std::string bad;
        std::string why;
        auto stream = std::make_unique<Stream>();
        int status = 0;
        if (!ParseQuery(target.query, &query, &bad) || !query.tuning) {
            response = Error(400, "Check-Syntax: " + (bad.empty() ? "freq" : bad));
        } else if (streams_.size() >= options_.maxSessions) {
            response = Error(503, "No-More: sessions");
        } else if ((status = AcquireTuner(*query.tuning, &stream->tuner, &why)) != 0) {
            response = Error(status, RefusalBody(status));
        } else {
            stream->kind = Kind::kHttp;
            stream->connection = id;
            stream->tuning = *query.tuning;
            ApplyPids(query, &stream->pids);
            if (!UpdateSource(*stream)) {
                ReleaseTuner(stream->tuner);
                response = Error(503, "No-More: pids");
            } else {
                while (streams_.count(nextStream_) != 0)
                    nextStream_ = nextStream_ % 65535 + 1;
                stream->id = nextStream_;
                nextStream_ = nextStream_ % 65535 + 1;
                stream->playing = true;
                stream->lastSeen = stream->lastReport = Now();
                streams_.emplace(stream->id, std::move(stream));
                connection.closing = false;
                connection.streaming = true;
                connection.out += "HTTP/1.0 200 OK\r\nContent-Type: video/MP2T\r\n"
                                  "Connection: close\r\n\r\n";
                return;
            }
        }
    }
    response.Add("Connection", "close");
    Send(connection, request, std::move(response));
}

// --- Media --------------------------------------------------------------------------------

void Server::Impl::Pump(Stream& stream) {
    if (!stream.reader) return;
    taken_.clear();
    uint64_t dropped = 0;
    stream.reader->Take(&taken_, &dropped);
    dropped_ += dropped;
    if (!taken_.empty())
        Deliver(stream, reinterpret_cast<const unsigned char*>(taken_.data()), taken_.size());
}

void Server::Impl::Deliver(Stream& stream, const unsigned char* data, size_t length) {
    tsPackets_ += length / kTsPacketSize;
    Connection* connection = nullptr;
    if (stream.kind != Kind::kUdp) {
        auto it = connections_.find(stream.connection);
        if (it == connections_.end() || it->second.dead) return;
        connection = &it->second;
    }
    if (stream.kind == Kind::kHttp) {
        if (connection->out.size() + length > kMaxOutput) {
            dropped_ += length / kTsPacketSize;
            return;
        }
        connection->out.append(reinterpret_cast<const char*>(data), length);
        return;
    }
    uint32_t timestamp = MediaClockNow();
    unsigned char packet[4 + kRtpHeaderSize + kMaxRtpPayload];
    for (size_t at = 0; at < length; at += kMaxRtpPayload) {
        size_t payload = std::min(kMaxRtpPayload, length - at);
        if (stream.kind == Kind::kInterleaved &&
            connection->out.size() + 4 + kRtpHeaderSize + payload > kMaxOutput) {
            dropped_ += payload / kTsPacketSize;
            continue;
        }
        stream.rtp.WriteHeader(packet + 4, payload, timestamp);
        std::memcpy(packet + 4 + kRtpHeaderSize, data + at, payload);
        ++rtpPackets_;
        if (stream.kind == Kind::kInterleaved) {
            WriteInterleavedHeader(packet, static_cast<uint8_t>(stream.clientRtp),
                                   kRtpHeaderSize + payload);
            connection->out.append(reinterpret_cast<const char*>(packet),
                                   4 + kRtpHeaderSize + payload);
        } else if (send(stream.rtpFd, packet + 4, kRtpHeaderSize + payload, MSG_DONTWAIT) < 0) {
            dropped_ += payload / kTsPacketSize;
        }
    }
}

void Server::Impl::Report(Stream& stream, double now) {
    if (!stream.playing || stream.kind == Kind::kHttp || now - stream.lastReport < kReportInterval)
        return;
    stream.lastReport = now;
    std::string report =
        stream.rtp.Report(NtpNow(), MediaClockNow(), device_.uuid, StatusOf(stream));
    if (stream.kind == Kind::kUdp) {
        send(stream.rtcpFd, report.data(), report.size(), MSG_DONTWAIT);
        return;
    }
    auto it = connections_.find(stream.connection);
    if (it == connections_.end() || it->second.out.size() + report.size() > kMaxOutput) return;
    unsigned char header[4];
    WriteInterleavedHeader(header, static_cast<uint8_t>(stream.clientRtcp), report.size());
    it->second.out.append(reinterpret_cast<const char*>(header), 4);
    it->second.out += report;
}

// --- SSDP ---------------------------------------------------------------------------------

std::string Server::Impl::LocalAddressToward(const sockaddr_in& peer) {
    if (bindAddress_.sin_addr.s_addr != htonl(INADDR_ANY)) return AddressText(bindAddress_);
    // The address the system would send from: a UDP socket's connect sends nothing.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0)
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    if (fd >= 0) close(fd);
    return AddressText(local);
}

void Server::Impl::Announce(bool alive) {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kSsdpPort);
    inet_pton(AF_INET, kSsdpGroup, &group.sin_addr);
    device_.location =
        "http://" + LocalAddressToward(group) + ":" + std::to_string(httpPort_) + "/desc.xml";
    for (const std::string& message : NotifyMessages(device_, alive))
        sendto(ssdpSocket_, message.data(), message.size(), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&group), sizeof group);
}

void Server::Impl::ServeSsdp(double now) {
    for (int n = 0; n < 16; ++n) {
        char datagram[2048];
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        ssize_t got = recvfrom(ssdpSocket_, datagram, sizeof datagram, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&peer), &length);
        if (got <= 0) return;
        std::string target;
        if (!ParseSearch(std::string_view(datagram, static_cast<size_t>(got)), &target)) continue;
        if (now - searchWindow_ >= 1) {
            searchWindow_ = now;
            searchAnswers_ = 0;
        }
        if (searchAnswers_ >= kMaxSearchAnswers) continue;
        device_.location =
            "http://" + LocalAddressToward(peer) + ":" + std::to_string(httpPort_) + "/desc.xml";
        std::string answer = SearchAnswer(device_, target);
        if (answer.empty()) continue;
        ++searchAnswers_;
        sendto(ssdpSocket_, answer.data(), answer.size(), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    }
}

// --- Server -------------------------------------------------------------------------------

Server::Server(Frontend& frontend, ServerOptions options)
    : impl_(std::make_unique<Impl>(frontend, std::move(options))) {}
Server::~Server() = default;
bool Server::Start(std::string* why) {
    return impl_->Start(why);
}
void Server::Run(const std::atomic<bool>& stop) {
    impl_->Run(stop);
}
uint16_t Server::rtspPort() const {
    return impl_->rtspPort_;
}
uint16_t Server::httpPort() const {
    return impl_->httpPort_;
}
const std::string& Server::uuid() const {
    return impl_->device_.uuid;
}
const std::string& Server::ssdpProblem() const {
    return impl_->ssdpProblem_;
}
ServerCounters Server::counters() const {
    return impl_->Counters();
}

} // namespace satip
