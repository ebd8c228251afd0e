#include "internal/tavrin/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include "absl/strings/str_cat.h"
#include "internal/tavrin/address_text.h"
#include "pkg/errors/errors.h"

namespace corvane::tavrin {
namespace {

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
      AppendAddressText(a->ai_family, a->ai_addr, &addresses);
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
