/*
 * Resolves a host name to numeric address strings through the system's getaddrinfo. The result is
 * never empty on success, since a name without a usable address is an error. Order is kept as the
 * system returned it.
 */
#include "internal/tavrin/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "pkg/errors/errors.h"

namespace corvane::tavrin {
namespace {

class GetaddrinfoResolver final : public Resolver {
 public:
  absl::StatusOr<std::vector<std::string>> Lookup(const std::string& name) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list an address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // On failure no list was allocated, so there is nothing to free.
    if (int result = getaddrinfo(name.c_str(), nullptr, &hints, &list); result != 0) {
      return errors::New(absl::StrCat("could not translate host name ", errors::Quote(name),
                                      " to address: ", gai_strerror(result)));
    }
    std::vector<std::string> addresses;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
      // Stays null for other families, which are then skipped.
      const void* address = nullptr;
      if (a->ai_family == AF_INET) {
        address = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
      } else if (a->ai_family == AF_INET6) {
        address = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
      }
      char text[INET6_ADDRSTRLEN];
      // Duplicates are dropped by their text form, keeping the first.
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
  // Never deleted, so threads still running at process exit can go on using it.
  static Resolver* const resolver = new GetaddrinfoResolver;
  return *resolver;
}

}  // namespace corvane::tavrin
