#include "internal/tavrin/address_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace corvane::tavrin {

void AppendAddressText(int family, const sockaddr* address, std::vector<std::string>* addresses) {
  const void* in = nullptr;
  if (family == AF_INET) {
    in = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  } else if (family == AF_INET6) {
    in = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  }
  char text[INET6_ADDRSTRLEN];
  if (in != nullptr && inet_ntop(family, in, text, sizeof(text)) &&
      std::find(addresses->begin(), addresses->end(), text) == addresses->end()) {
    addresses->push_back(text);
  }
}

bool IsNumericAddress(const std::string& host) {
  in_addr v4;
  in6_addr v6;
  const size_t zone = host.find('%');
  if (zone != std::string::npos) {
    return zone + 1 < host.size() && inet_pton(AF_INET6, host.substr(0, zone).c_str(), &v6) == 1;
  }
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

}  // namespace corvane::tavrin
