#include "internal/tavrin/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "pkg/errors/errors.h"

namespace corvane::tavrin {
namespace {

// Whether a DNS query can carry `name`: labels of 1 to 63 bytes, 253 in
// all. Other names are refused here, so that what happens to them does not
// depend on how the machine's resolver treats them.
bool IsQueryableName(absl::string_view name) {
  if (absl::EndsWith(name, ".")) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  for (absl::string_view label : absl::StrSplit(name, '.')) {
    if (label.empty() || label.size() > 63) return false;
  }
  return true;
}

class GetaddrinfoResolver final : public Resolver {
 public:
  absl::StatusOr<std::vector<std::string>> Lookup(const std::string& name) override {
    if (!IsQueryableName(name)) {
      return errors::New(absl::StrCat("could not translate host name ", errors::Quote(name),
                                      " to address: not a valid host name"));
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (int result = getaddrinfo(name.c_str(), nullptr, &hints, &list); result != 0) {
      return errors::New(absl::StrCat("could not translate host name ", errors::Quote(name),
                                      " to address: ", gai_strerror(result)));
    }
    std::vector<std::string> addresses;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
      const void* address = nullptr;
      if (a->ai_family == AF_INET) {
        address = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
      } else if (a->ai_family == AF_INET6) {
        address = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
      }
      char text[INET6_ADDRSTRLEN];
      if (address != nullptr && inet_ntop(a->ai_family, address, text, sizeof(text)) &&
          std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
        addresses.push_back(text);
      }
    }
    freeaddrinfo(list);
    if (addresses.empty()) {
      return errors::New(absl::StrCat("could not translate host name ", errors::Quote(name),
                                      " to address: no IPv4 or IPv6 address"));
    }
    return addresses;
  }
};

}  // namespace

Resolver& SystemResolver() {
  static Resolver* const resolver = new GetaddrinfoResolver;
  return *resolver;
}

}  // namespace corvane::tavrin
