// The SAT>IP server under eight concurrent clients: the server (on the virtual card, in a child
// process, 127.0.0.1) streams to eight RTSP clients over RTP/UDP, four on each tuner (two
// transponders: the clients of one transponder share its tuner), each with a PID set of its
// own. Over a measuring window it reports per client the rate received, lost RTP packets
// (sequence gaps), continuity-counter errors (PID 0x1FFF aside) and, for the server, its CPU
// time (user + system, every thread) per stream as a share of one core.
//
// usage: olv_bench_satip [--seconds S] [--clients N]   (defaults 5 and 8)
// Exit status 1 when a client received nothing (the figures are not checked against goals).
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "satip/card_frontend.h"
#include "satip/server.h"
#include "tests/satip/client.h"

namespace {

std::atomic<bool> stopServer{false};

void Stop(int) {
    stopServer.store(true);
}

// The server's process: reports its RTSP port on the pipe, serves until SIGTERM, then writes
// its counters.
[[noreturn]] void ServeChild(int out) {
    setenv("OLVANTRA_VCARD_SERVICE", "off", 0);
    std::string why;
    std::unique_ptr<satip::CardFrontend> card = satip::CardFrontend::Open(0, &why);
    if (!card) {
        std::fprintf(stderr, "bench: %s\n", why.c_str());
        _exit(1);
    }
    satip::ServerOptions options;
    options.address = "127.0.0.1";
    options.rtspPort = 0;
    options.httpPort = 0;
    options.ssdp = false;
    satip::Server server(*card, options);
    if (!server.Start(&why)) {
        std::fprintf(stderr, "bench: %s\n", why.c_str());
        _exit(1);
    }
    struct sigaction action {};
    action.sa_handler = Stop;
    sigaction(SIGTERM, &action, nullptr);
    uint16_t port = server.rtspPort();
    if (write(out, &port, sizeof port) != sizeof port) _exit(1);
    server.Run(stopServer);
    satip::ServerCounters counters = server.counters();
    if (write(out, &counters, sizeof counters) != sizeof counters) _exit(1);
    _exit(0);
}

// utime + stime of a process, seconds.
double CpuSeconds(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return 0;
    char text[1024] = "";
    size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[got] = '\0';
    // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    const char* at = std::strrchr(text, ')');
    if (at == nullptr) return 0;
    unsigned long long utime = 0, stime = 0;
    std::sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime);
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Client {
    std::string query;
    std::unique_ptr<satip_test::Connection> control;
    std::unique_ptr<satip_test::UdpPair> udp;
    uint64_t bytes = 0, rtp = 0, lost = 0, ccErrors = 0;
    int lastSequence = -1;
    std::map<unsigned, unsigned> counters; // PID -> last continuity counter
};

void Account(Client& client, const std::string& packet) {
    if (packet.size() < 12) return;
    int sequence =
        (static_cast<unsigned char>(packet[2]) << 8) | static_cast<unsigned char>(packet[3]);
    if (client.lastSequence >= 0)
        client.lost += static_cast<uint64_t>((sequence - client.lastSequence - 1) & 0xFFFF);
    client.lastSequence = sequence;
    ++client.rtp;
    client.bytes += packet.size() - 12;
    for (size_t at = 12; at + 188 <= packet.size(); at += 188) {
        const unsigned char* ts = reinterpret_cast<const unsigned char*>(packet.data()) + at;
        unsigned pid = ((ts[1] & 0x1F) << 8) | ts[2];
        if (pid == 0x1FFF || (ts[3] & 0x10) == 0) continue; // null packets; no payload
        unsigned cc = ts[3] & 0x0F;
        auto it = client.counters.find(pid);
        if (it != client.counters.end() && cc != ((it->second + 1) & 0x0F) && cc != it->second)
            ++client.ccErrors;
        client.counters[pid] = cc;
    }
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 5;
    size_t clientCount = 8;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--clients") == 0)
            clientCount = std::strtoul(argv[i + 1], nullptr, 10);
    }
    if (seconds <= 0 || clientCount == 0 || clientCount > 16) {
        std::fprintf(stderr, "usage: olv_bench_satip [--seconds S] [--clients 1..16]\n");
        return 2;
    }
    int pipe[2];
    if (::pipe(pipe) != 0) return 1;
    pid_t server = fork();
    if (server == 0) {
        close(pipe[0]);
        ServeChild(pipe[1]);
    }
    close(pipe[1]);
    uint16_t port = 0;
    if (read(pipe[0], &port, sizeof port) != sizeof port) {
        waitpid(server, nullptr, 0);
        return 1;
    }

    // Two transponders of the default sky (ports 1 and 2), four PID sets on each.
    const char* transponders[] = {"src=1&freq=10744&pol=h&msys=dvbs&sr=22000&fec=56",
                                  "src=2&freq=11034&pol=v&msys=dvbs2&mtype=qpsk&sr=27500&fec=34"};
    const char* pidSets[] = {"pids=0,17,256,257,258", "pids=0,17,512,513,514", "pids=all",
                             "pids=0,257"};
    std::vector<Client> clients(clientCount);
    int failed = 0;
    for (size_t i = 0; i < clientCount; ++i) {
        Client& client = clients[i];
        client.query = std::string(transponders[i % 2]) + "&" + pidSets[(i / 2) % 4];
        client.control = std::make_unique<satip_test::Connection>(port);
        client.udp = std::make_unique<satip_test::UdpPair>();
        satip_test::Reply setup = client.control->Exchange(satip_test::RtspRequest(
            "SETUP", "rtsp://127.0.0.1/?" + client.query, 1,
            {"Transport: RTP/AVP;unicast;client_port=" + std::to_string(client.udp->rtpPort()) +
             "-" + std::to_string(client.udp->rtpPort() + 1)}));
        satip_test::Reply play = client.control->Exchange(satip_test::RtspRequest(
            "PLAY", "rtsp://127.0.0.1/stream=" + setup.Header("com.ses.streamID"), 2,
            {"Session: " + satip_test::SessionOf(setup)}));
        if (setup.status != 200 || play.status != 200) {
            std::fprintf(stderr, "bench: client %zu: SETUP %d, PLAY %d\n", i, setup.status,
                         play.status);
            ++failed;
        }
    }
    // Half a second to settle, then the measuring window.
    auto receive = [&](double length, bool count) {
        double end = satip_test::Now() + length;
        while (satip_test::Now() < end)
            for (Client& client : clients)
                for (int n = 0; n < 64; ++n) {
                    std::string packet = client.udp->Receive(false, 0);
                    if (packet.empty()) break;
                    if (count) Account(client, packet);
                }
    };
    receive(0.5, false);
    for (Client& client : clients)
        client.lastSequence = -1, client.counters.clear();
    double cpuStart = CpuSeconds(server), start = satip_test::Now();
    receive(seconds, true);
    double wall = satip_test::Now() - start, cpu = CpuSeconds(server) - cpuStart;

    kill(server, SIGTERM);
    satip::ServerCounters counters{};
    bool got = read(pipe[0], &counters, sizeof counters) == sizeof counters;
    close(pipe[0]);
    waitpid(server, nullptr, 0);

    const char* pace = std::getenv("OLVANTRA_VCARD_PACE");
    std::printf("SAT>IP server, %zu clients over RTP/UDP on 127.0.0.1, %.1f s, card pace: %s\n\n",
                clientCount, wall, pace != nullptr ? pace : "(the card's default)");
    std::printf("| client | query | Mbit/s | RTP packets | lost | CC errors "
                "|\n|---|---|---|---|---|---|\n");
    uint64_t lost = 0;
    for (size_t i = 0; i < clientCount; ++i) {
        const Client& c = clients[i];
        std::printf("| %zu | %s | %.1f | %llu | %llu | %llu |\n", i + 1, c.query.c_str(),
                    static_cast<double>(c.bytes) * 8 / wall / 1e6,
                    static_cast<unsigned long long>(c.rtp), static_cast<unsigned long long>(c.lost),
                    static_cast<unsigned long long>(c.ccErrors));
        lost += c.lost;
        if (c.rtp == 0) ++failed;
    }
    std::printf(
        "\nserver CPU: %.1f %% of a core in all, %.2f %% per stream; dropped in the server: "
        "%llu packets%s; lost in all: %llu\n",
        100 * cpu / wall, 100 * cpu / wall / static_cast<double>(clientCount),
        static_cast<unsigned long long>(counters.droppedPackets), got ? "" : " (unknown)",
        static_cast<unsigned long long>(lost));
    return failed == 0 ? 0 : 1;
}
