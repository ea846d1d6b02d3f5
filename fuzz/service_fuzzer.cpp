// The card service's message decoder and its handling of each message, fed arbitrary packets
// on one connection (one end of a socket pair; the answers are read off the other end and
// decoded as a client would), with the virtual card behind it. Each input is one connection:
// its session, filters, requests and shared region end with it.
//
// Input: up to 32 packets. A packet begins with a selector byte, then its length (2 bytes,
// big-endian, at most kMaxMessage) and that many bytes. Selector bit 0 passes a memfd of 1 MiB
// sealed against shrinking along with the packet, bit 1 an unsealed one.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "fuzz/fuzz_support.h"
#include "service/connection.h"
#include "service/protocol.h"

using namespace olvservice;

namespace {

int Region(bool sealed) {
    int fd = memfd_create("fuzz-region", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    if (ftruncate(fd, 1 << 20) != 0 || (sealed && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads and checks what the service sent: every packet must decode as a client reads it.
void Drain(int fd) {
    std::vector<unsigned char> packet(kMaxMessage);
    for (;;) {
        long length = ReceivePacket(fd, packet.data(), packet.size(), nullptr, MSG_DONTWAIT);
        if (length <= 0) return;
        Message message;
        if (Decode(kToClient, packet.data(), static_cast<size_t>(length), &message) != nullptr)
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        setenv("OLVANTRA_VCARD_SERVICE", "off", 1);
        ObserveCompletions();
        return true;
    }();
    (void)ready;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return 0;
    olvfuzz::Input input(data, size);
    {
        Connection connection(ends[0]);
        for (int step = 0; step < 32 && !input.empty(); ++step) {
            uint8_t selector = input.u8();
            size_t length = input.u16();
            if (length > kMaxMessage) length = kMaxMessage;
            std::vector<unsigned char> packet(length);
            length = input.copy(packet.data(), length);
            int passed = (selector & 1) != 0 ? Region(true) : (selector & 2) != 0 ? Region(false) : -1;
            bool open = connection.Handle(packet.data(), length, passed);
            Drain(ends[1]);
            if (!open) break;
        }
    }
    Drain(ends[1]);
    close(ends[1]);
    ReleaseKeptCards(); // each input starts from fresh cards
    return 0;
}
