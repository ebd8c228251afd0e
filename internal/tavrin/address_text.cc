/*
 * Converts between socket addresses and their text, and tells literal addresses from names fit for
 * a DNS query. NumericSocketAddress asks IsNumericAddress before it calls getaddrinfo, and
 * IsLoopbackAddress goes through NumericSocketAddress, so a host name is refused rather than
 * looked up. Nothing is kept between calls.
 */
#include "internal/tavrin/address_text.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"

namespace corvane::tavrin {

void AppendAddressText(int family, const sockaddr* address, std::vector<std::string>* addresses) {
  const void* in = nullptr;
  if (family == AF_INET) {
    in = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  } else if (family == AF_INET6) {
    in = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  }
  char text[INET6_ADDRSTRLEN];
  // The duplicate test compares strings, which works because inet_ntop gives equal addresses equal
  // text.
  if (in != nullptr && inet_ntop(family, in, text, sizeof(text)) &&
      std::find(addresses->begin(), addresses->end(), text) == addresses->end()) {
    addresses->push_back(text);
  }
}

bool IsQueryableName(absl::string_view name) {
  // One trailing dot only marks the root: "db.example." is judged as "db.example", but "db.."
  // leaves "db.", whose last label is empty and is refused.
  if (absl::EndsWith(name, ".")) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  for (absl::string_view label : absl::StrSplit(name, '.')) {
    if (label.empty() || label.size() > 63) return false;
  }
  return true;
}

bool IsNumericAddress(const std::string& host) {
  in_addr v4;
  in6_addr v6;
  const size_t zone = host.find('%');
  if (zone != std::string::npos) {
    // Only the part before '%' is parsed, and the zone must not be empty: in "fe80::1%" zone + 1
    // is 8, the size, so it fails.
    return zone + 1 < host.size() && inet_pton(AF_INET6, host.substr(0, zone).c_str(), &v6) == 1;
  }
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

bool NumericSocketAddress(const std::string& host, int port, sockaddr_storage* address,
                          socklen_t* length) {
  if (!IsNumericAddress(host) || port < 0 || port > 65535) return false;
  // getaddrinfo reads the zone as libpq does: an interface name or index.
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return false;
  const bool fits = found != nullptr && found->ai_addrlen <= sizeof(*address);
  if (fits) {
    std::memcpy(address, found->ai_addr, found->ai_addrlen);
    *length = found->ai_addrlen;
  }
  freeaddrinfo(found);
  return fits;
}

bool IsLoopbackAddress(const std::string& host) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!NumericSocketAddress(host, 0, &address, &length)) return false;
  if (address.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&address)->sin_addr.s_addr) >> 24) == 127;
  }
  return address.ss_family == AF_INET6 &&
         IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr);
}

}  // namespace corvane::tavrin
