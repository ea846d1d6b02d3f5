// The device manager's side of the card service (devmgr/service_backend.cpp), for the control
// interface's functions (devmgr/card_control.cpp).
#ifndef OLVANTRA_DEVMGR_SERVICE_CLIENT_H
#define OLVANTRA_DEVMGR_SERVICE_CLIENT_H

#include <string>

namespace olvservice {
struct Header;
}

namespace oldm {

// Whether virtual-card paths go to the card service: OLVANTRA_VCARD_SERVICE is not "off" (or
// "0"). Always false on Windows.
bool ServiceWanted();

// A message for the user about the card service: in the trace, and on standard error once per
// process and message.
void TellUser(const std::string& message);

#if !defined(_WIN32)
// A connection to this user's card service, started first when start is set and none answers.
// -1 with the reason in *why.
int ConnectToService(bool start, std::string* why);
// Sends one request with its data and waits for the answer, whose text goes to *text (may be
// null). Returns 0, or -1 when the connection failed.
int ServiceRequest(int fd, const olvservice::Header& request, const void* data,
                   std::string* text, olvservice::Header* answer);
#endif

} // namespace oldm

#endif
