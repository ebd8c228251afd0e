#include "internal/tavrin/resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include "absl/strings/str_cat.h"
#include "internal/tavrin/address_text.h"
#include "pkg/errors/errors.h"

namespace corvane::tavrin {
namespace {

// glibc asks each name server for 5 s a try, twice, for the name and again
// for each search domain: 20 s for a name with one search domain when the
// server never answers. Its resolver state is the calling thread's own, and
// getaddrinfo keeps what the thread set there after res_init: 1 s a try,
// twice (the second try waits twice as long), 3 s for each name tried.
constexpr int kQueryTimeoutSeconds = 1;
constexpr int kQueryTries = 2;

class GetaddrinfoResolver final : public Resolver {
 public:
  absl::StatusOr<std::vector<std::string>> Lookup(const std::string& name) override {
    if (!IsQueryableName(name)) {
      return errors::New(absl::StrCat("could not translate host name ", errors::Quote(name),
                                      " to address: not a valid host name"),
                         absl::StatusCode::kInvalidArgument);
    }
    if (res_init() == 0) {
      _res.retrans = kQueryTimeoutSeconds;
      _res.retry = kQueryTries;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (int result = getaddrinfo(name.c_str(), nullptr, &hints, &list); result != 0) {
      return errors::New(absl::StrCat("could not translate host name ", errors::Quote(name),
                                      " to address: ", gai_strerror(result)),
                         absl::StatusCode::kUnavailable);
    }
    std::vector<std::string> addresses;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
      AppendAddressText(a->ai_family, a->ai_addr, &addresses);
    }
    freeaddrinfo(list);
    if (addresses.empty()) {
      return errors::New(absl::StrCat("could not translate host name ", errors::Quote(name),
                                      " to address: no IPv4 or IPv6 address"),
                         absl::StatusCode::kNotFound);
    }
    return addresses;
  }
};

}  // namespace

Resolver& SystemResolver() {
  static Resolver* const kResolver = new GetaddrinfoResolver;
  return *kResolver;
}

}  // namespace corvane::tavrin
