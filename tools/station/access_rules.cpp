// The panel's sender and origin rules (see access_rules.h).
#include "access_rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace station {

namespace {

bool parseIpv4(const std::string& text, uint32_t* address) {
  // inet_pton accepts only the four dotted decimals, no shorthand forms.
  in_addr a{};
  if (text.empty() || text.size() > 15 || inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *address = ntohl(a.s_addr);
  return true;
}

// Works byte by byte through unsigned char, so bytes above 127 are never passed to tolower as
// negative values.
std::string lowered(const std::string& text) {
  std::string out = text;
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

bool parseListenAddress(const std::string& text, std::string* address, int* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  std::string digits = text.substr(colon + 1);
  uint32_t ignored = 0;
  if (!parseIpv4(host, &ignored)) return false;
  // At most five digits keeps stoi from overflowing, which leaves the range check to decide. "0"
  // and "65536" are refused.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  int p = std::stoi(digits);
  if (p < 1 || p > 65535) return false;
  *address = host;
  *port = p;
  return true;
}

bool parseAllowList(const std::string& text, std::vector<Ipv4Block>* blocks, std::string* why) {
  blocks->clear();
  if (text.empty()) {
    *why = "the allow-list is empty";
    return false;
  }
  size_t at = 0;
  // The last item runs to the end of the text. A trailing comma, or two commas in a row, leaves an
  // empty item, and parseIpv4 refuses it.
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(at, comma - at);
    at = comma + 1;
    size_t slash = item.find('/');
    std::string host = item.substr(0, slash);
    int prefix = 32;
    if (slash != std::string::npos) {
      std::string digits = item.substr(slash + 1);
      // Two digits at most keeps stoi in range, so "/33" is refused by the value and "/" alone by
      // the empty check.
      if (digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(digits) > 32) {
        *why = "bad prefix length in '" + item + "'";
        return false;
      }
      prefix = std::stoi(digits);
    }
    uint32_t address = 0;
    if (!parseIpv4(host, &address)) {
      *why = "'" + item + "' is not an IPv4 address or CIDR block";
      return false;
    }
    uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    blocks->push_back({address & mask, mask});
    if (comma == text.size()) break;
  }
  return true;
}

bool isLoopbackAddress(const std::string& address) {
  uint32_t a = 0;
  return parseIpv4(address, &a) && (a >> 24) == 127;
}

bool AccessRules::senderAllowed(const std::string& remoteAddress) const {
  uint32_t a = 0;
  if (!parseIpv4(remoteAddress, &a)) return false;
  if (!hasList_) return (a >> 24) == 127;
  if (remoteAddress == "127.0.0.1") return true;
  return std::any_of(allowed_.begin(), allowed_.end(), [a](const Ipv4Block& b) { return (a & b.mask) == b.network; });
}

bool originAllowed(const std::string& origin, bool hasOrigin, const std::string& host) {
  if (!hasOrigin) return true;
  return !host.empty() && lowered(origin) == "http://" + lowered(host);
}

}  // namespace station
