// The SAT>IP server under eight concurrent clients: the server (olvt serve --satip on the
// virtual card, a child process, 127.0.0.1) streams to eight RTSP clients over RTP/UDP, four on
// each tuner (two transponders: the clients of one transponder share its tuner), each with a PID
// set of its own. Over a measuring window it reports per client the rate received, lost RTP packets
// (sequence gaps), continuity-counter errors (PID 0x1FFF aside) and, for the server, its CPU
// time (user + system, every thread) per stream as a share of one core.
//
// usage: olv_bench_satip [--seconds S] [--clients N]   (defaults 5 and 8)
// Exit status 1 when a client received nothing (the figures are not checked against goals).
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/satip/client.h"

namespace {

// olvt serve --satip on 127.0.0.1 with free ports, its stdout into a pipe; returns its pid and
// sets *out to the pipe's reading end.
pid_t StartServer(int* out) {
    int pipe[2];
    if (::pipe(pipe) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        dup2(pipe[1], STDOUT_FILENO);
        close(pipe[0]);
        close(pipe[1]);
        setenv("OLVANTRA_VCARD_SERVICE", "off", 0);
        execl(OLVT_PATH, OLVT_PATH, "serve", "--satip", "--address", "127.0.0.1", "--port", "0",
              "--http-port", "0", "--no-ssdp", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipe[1]);
    *out = pipe[0];
    return child;
}

// What the server writes up to the end of the line that contains want (5 s at most).
std::string ReadUntil(int fd, const std::string& want) {
    std::string text;
    double end = satip_test::Now() + 5;
    while (satip_test::Now() < end) {
        size_t found = text.find(want);
        if (found != std::string::npos && text.find('\n', found) != std::string::npos) break;
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 100) <= 0) continue;
        char chunk[512];
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) break;
        text.append(chunk, static_cast<size_t>(got));
    }
    return text;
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
    int output = -1;
    pid_t server = StartServer(&output);
    std::string started = ReadUntil(output, "rtsp://127.0.0.1:");
    size_t at = started.find("rtsp://127.0.0.1:");
    uint16_t port =
        at == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(started.c_str() + at + 17));
    if (server < 0 || port == 0) {
        std::fprintf(stderr, "bench: olvt serve did not start\n");
        if (server > 0) kill(server, SIGTERM), waitpid(server, nullptr, 0);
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
    std::string stopped = ReadUntil(output, "stopped: ");
    close(output);
    waitpid(server, nullptr, 0);
    size_t summary = stopped.find("stopped: ");
    std::string counters =
        summary == std::string::npos
            ? "(no summary)"
            : stopped.substr(summary + 9, stopped.find('\n', summary) - summary - 9);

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
    std::printf("\nserver CPU: %.1f %% of a core in all, %.2f %% per stream; lost in all: %llu\n"
                "server: %s\n",
                100 * cpu / wall, 100 * cpu / wall / static_cast<double>(clientCount),
                static_cast<unsigned long long>(lost), counters.c_str());
    return failed == 0 ? 0 : 1;
}
