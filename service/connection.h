// One connection of the card service: a session on the virtual card, or one control, status or
// stop request (service/protocol.h).
#ifndef OLVANTRA_SERVICE_CONNECTION_H
#define OLVANTRA_SERVICE_CONNECTION_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "service/protocol.h"

namespace olvservice {

struct Proxy;

// What the service tells about itself, and what it does on a stop request.
struct ServiceInfo {
    std::string settings;   // the card settings it started with, NAME=VALUE lines, sorted
    std::string socketPath; // where it listens
    std::string startedBy;  // "device manager", "systemd", "command line"
    unsigned idleSeconds = 0;
    int (*connections)() = nullptr; // connections open now
    void (*stop)() = nullptr;       // asks the service to end
};
void SetServiceInfo(const ServiceInfo& info);

// Makes the card service's completions reach their connections (once, before the first
// connection is served).
void ObserveCompletions();
// Closes the sessions that keep each card open between clients.
void ReleaseKeptCards();

class Connection {
  public:
    explicit Connection(int fd); // takes fd
    ~Connection();               // ends the session as its close would, closes fd
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Receives and handles messages until the peer closes or breaks the protocol.
    void Serve();
    // Handles one packet; passedFd (or -1) came with it and is the call's. Returns false when
    // the connection must close.
    bool Handle(const unsigned char* packet, size_t length, int passedFd);

    // A request this connection started has ended (any thread, the card's lock held).
    void Completed(Proxy* proxy, int result, uint32_t bytes);

  private:
    bool Open(const Message& message);
    bool Command(const Message& message, int passedFd);
    bool Control(const Message& message);
    bool Status();
    bool Answer(Header& answer, const void* data, const std::string& text);
    bool TakeRegion(int passedFd, size_t need);

    int fd_;
    enum class State { kFresh, kSession, kDone } state_ = State::kFresh;
    void* session_ = nullptr; // the virtual card's session context
    std::mutex send_;         // answers and completions, and pending_
    std::map<uint32_t, Proxy*> pending_;
    unsigned char* shared_ = nullptr;
    size_t sharedSize_ = 0;
    std::vector<unsigned char> out_;
};

} // namespace olvservice

#endif
