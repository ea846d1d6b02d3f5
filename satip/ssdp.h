// Discovery (UPnP Device Architecture 1.1, SSDP over UDP 239.255.255.250:1900) as a SAT>IP
// server answers it: NOTIFY ssdp:alive / ssdp:byebye for the root device, its UUID and
// urn:ses-com:device:SatIPServer:1, answers to M-SEARCH, and the device description.
#ifndef SATIP_SSDP_H
#define SATIP_SSDP_H

#include <string>
#include <string_view>
#include <vector>

namespace satip {

constexpr const char* kSsdpGroup = "239.255.255.250";
constexpr unsigned short kSsdpPort = 1900;
constexpr const char* kDeviceType = "urn:ses-com:device:SatIPServer:1";
constexpr int kSsdpMaxAge = 1800; // seconds

struct DeviceIdentity {
    std::string uuid;     // "uuid:" and 36 characters
    std::string location; // http://<address>:<port>/desc.xml
    unsigned bootId = 1;
    unsigned configId = 1;
    unsigned deviceId = 1; // DEVICEID.SES.COM
    unsigned tuners = 0;
};

// The three NOTIFY messages of an announcement (alive) or its withdrawal (byebye).
std::vector<std::string> NotifyMessages(const DeviceIdentity& device, bool alive);

// The search target of an M-SEARCH request (MAN "ssdp:discover"), or false for anything else.
bool ParseSearch(std::string_view datagram, std::string* searchTarget);

// The answer to a search for target, or "" when this device does not match it.
std::string SearchAnswer(const DeviceIdentity& device, std::string_view searchTarget);

// desc.xml: the root device with its X_SATIPCAP (DVBS2-<tuners>).
std::string DeviceDescription(const DeviceIdentity& device);

// A version 4 UUID from the system's random source.
std::string MakeUuid();

} // namespace satip

#endif
