// Who the station's HTTP edge serves. A panel that starts and aborts units
// on a production line must not be reachable from the whole factory LAN by
// accident, nor be drivable by another page open in the operator's browser:
//   - it listens on loopback unless told otherwise, and listening anywhere
//     else requires an allow-list of senders (IPv4 addresses or CIDR
//     blocks); 127.0.0.1 is always allowed;
//   - a state-changing request that carries an Origin header must come from
//     the panel's own origin; one without Origin (a command-line client) is
//     served.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace station {

struct Ipv4Block {
  uint32_t network = 0;  // host byte order, already masked
  uint32_t mask = 0;
};

// "ADDR:PORT" with a dotted IPv4 address; false for anything else.
bool parseListenAddress(const std::string& text, std::string* address, int* port);
// "10.1.2.3,10.1.0.0/16": false with *why set for an empty list, an empty
// item, a bad address or a prefix length outside 0..32.
bool parseAllowList(const std::string& text, std::vector<Ipv4Block>* blocks, std::string* why);
bool isLoopbackAddress(const std::string& address);

class AccessRules {
 public:
  // No list: only loopback senders.
  AccessRules() = default;
  explicit AccessRules(std::vector<Ipv4Block> allowed) : allowed_(std::move(allowed)), hasList_(true) {}
  // The sender's address as the socket reports it.
  bool senderAllowed(const std::string& remoteAddress) const;

 private:
  std::vector<Ipv4Block> allowed_;
  bool hasList_ = false;
};

// A POST is served when it has no Origin, or when its Origin is
// "http://" + the Host it was sent to (scheme and authority compared without
// regard to case).
bool originAllowed(const std::string& origin, bool hasOrigin, const std::string& host);

}  // namespace station
