// SystemResolver() of the statically linked build: c-ares in place of
// getaddrinfo. A static glibc cannot load the name service modules a root's
// nsswitch.conf may name (and loading another glibc's modules would be
// unsafe), and without that file it asks DNS before /etc/hosts, so a name
// given in /etc/hosts would be missed whenever DNS answers. c-ares reads
// /etc/hosts, resolv.conf and the look-up order itself, with no modules.
#include <ares.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "internal/tavrin/address_text.h"
#include "internal/tavrin/resolver.h"
#include "pkg/errors/errors.h"
#include "pkg/posix/wait.h"

namespace corvane::tavrin {
namespace {

// Bounds on one look-up: each query's time and tries (c-ares' own), and the
// whole look-up across every server and address family.
constexpr int kQueryTimeoutMs = 2000;
constexpr int kQueryTries = 2;
constexpr auto kLookupBound = std::chrono::seconds(15);

struct ChannelDeleter {
  void operator()(ares_channel channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDeleter>;

struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addresses;
};

void OnAnswer(void* arg, int status, int timeouts, ares_addrinfo* result) {
  auto* answer = static_cast<Answer*>(arg);
  answer->done = true;
  answer->status = status;
  if (result == nullptr) return;
  for (const ares_addrinfo_node* a = result->nodes; a != nullptr; a = a->ai_next) {
    AppendAddressText(a->ai_family, a->ai_addr, &answer->addresses);
  }
  ares_freeaddrinfo(result);
}

class AresResolver final : public Resolver {
 public:
  AresResolver() : init_status_(ares_library_init(ARES_LIB_INIT_ALL)) {}

  absl::StatusOr<std::vector<std::string>> Lookup(const std::string& name) override {
    auto failed = [&name](absl::string_view cause,
                          absl::StatusCode code = absl::StatusCode::kUnavailable) {
      return errors::New(absl::StrCat("could not translate host name ", errors::Quote(name),
                                      " to address: ", cause),
                         code);
    };
    if (!IsQueryableName(name)) {
      return failed("not a valid host name", absl::StatusCode::kInvalidArgument);
    }
    if (init_status_ != ARES_SUCCESS) return failed(ares_strerror(init_status_));
    // A channel per look-up: a c-ares channel is not safe to share between
    // threads, and each look-up sees the root's current configuration.
    ares_options options{};
    options.timeout = kQueryTimeoutMs;
    options.tries = kQueryTries;
    ares_channel raw = nullptr;
    if (int status = ares_init_options(&raw, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
        status != ARES_SUCCESS) {
      return failed(ares_strerror(status));
    }
    Channel channel(raw);
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    Answer answer;
    ares_getaddrinfo(channel.get(), name.c_str(), nullptr, &hints, OnAnswer, &answer);

    const auto deadline = std::chrono::steady_clock::now() + kLookupBound;
    while (!answer.done) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ares_cancel(channel.get());  // calls OnAnswer with ARES_ECANCELLED
        return failed("timed out");
      }
      if (absl::Status waited = Wait(channel.get(), left); !waited.ok()) {
        ares_cancel(channel.get());
        return errors::Wrap(waited, absl::StrCat("could not translate host name ",
                                                 errors::Quote(name), " to address"));
      }
    }
    if (answer.status != ARES_SUCCESS) return failed(ares_strerror(answer.status));
    if (answer.addresses.empty()) {
      return failed("no IPv4 or IPv6 address", absl::StatusCode::kNotFound);
    }
    return std::move(answer.addresses);
  }

 private:
  // Waits for the channel's sockets or its next timeout, at most `left`,
  // and lets c-ares act on what happened; a failed wait is returned.
  static absl::Status Wait(ares_channel channel, std::chrono::milliseconds left) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int mask = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
      if (events != 0) fds[count++] = pollfd{sockets[i], events, 0};
    }
    timeval bound{static_cast<time_t>(left.count() / 1000),
                  static_cast<suseconds_t>(left.count() % 1000 * 1000)};
    timeval wait{};
    const timeval* next = ares_timeout(channel, &bound, &wait);
    const absl::Time deadline =
        absl::Now() + absl::Seconds(next->tv_sec) + absl::Microseconds(next->tv_usec);
    absl::StatusOr<posix::WaitResult> waited = posix::Wait(absl::MakeSpan(fds, count), deadline);
    if (!waited.ok()) return waited.status();
    if (waited->timed_out) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts only
      return absl::OkStatus();
    }
    for (nfds_t i = 0; i < count; ++i) {
      const bool error = (fds[i].revents & (POLLERR | POLLHUP)) != 0;
      ares_process_fd(channel, (fds[i].revents & POLLIN) || error ? fds[i].fd : ARES_SOCKET_BAD,
                      (fds[i].revents & POLLOUT) || error ? fds[i].fd : ARES_SOCKET_BAD);
    }
    return absl::OkStatus();
  }

  const int init_status_;
};

}  // namespace

Resolver& SystemResolver() {
  static Resolver* const kResolver = new AresResolver;
  return *kResolver;
}

}  // namespace corvane::tavrin
