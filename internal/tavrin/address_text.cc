#include "internal/tavrin/address_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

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
  if (in != nullptr && inet_ntop(family, in, text, sizeof(text)) &&
      std::find(addresses->begin(), addresses->end(), text) == addresses->end()) {
    addresses->push_back(text);
  }
}

bool IsQueryableName(absl::string_view name) {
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
    return zone + 1 < host.size() && inet_pton(AF_INET6, host.substr(0, zone).c_str(), &v6) == 1;
  }
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

}  // namespace corvane::tavrin
