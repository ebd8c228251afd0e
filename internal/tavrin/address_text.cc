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

}  // namespace corvane::tavrin
