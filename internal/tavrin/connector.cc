#include "internal/tavrin/connector.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "internal/tavrin/address_text.h"
#include "internal/tavrin/deadline.h"
#include "internal/tavrin/pg_error.h"
#include "internal/tavrin/read_budget.h"
#include "internal/tavrin/scram_hash_limit.h"
#include "pkg/errors/errors.h"
#include "pkg/posix/thread.h"

namespace corvane::tavrin {
namespace {

// A name's addresses beyond this many are not tried.
constexpr size_t kMaxAddressesPerName = 16;

// Workers whose callers left may still be inside libpq, hashing a password
// with OpenSSL, when the process exits. OpenSSL's exit-time cleanup would
// free what they use under their feet; the process's end frees it anyway.
// This must run before anything else initialises OpenSSL, hence at load.
[[maybe_unused]] const bool kOpenSSLLeftToExit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

void DropNotice(void*, const PGresult*) {}

// Names being looked up, each once, for every caller that needs it.
class Lookups {
 public:
  // One name's lookup: its callers wait for `done`, then read what it
  // found. The error is kept as text: callers on other threads each make a
  // status of their own, as copies of one would share its reference count
  // across threads.
  struct Flight {
    absl::Notification done;
    // Written before `done`.
    std::vector<std::string> addresses;
    absl::StatusCode code = absl::StatusCode::kOk;
    std::string error;

    absl::Status status() const {
      return code == absl::StatusCode::kOk ? absl::OkStatus() : errors::New(error, code);
    }
  };

  explicit Lookups(Resolver& resolver) : resolver_(resolver) {}

  // The lookup of `name` under way, or a new one, once fewer than
  // kMaxLookups names are being looked up (within `deadline`). The lookup
  // goes on without its callers, as nothing can interrupt it.
  // `owner` is kept alive until the lookup ends.
  absl::StatusOr<std::shared_ptr<Flight>> Join(const std::string& name, const Deadline& deadline,
                                               std::shared_ptr<const void> owner)
      ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    auto room = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return flights_.size() < static_cast<size_t>(kMaxLookups);
    };
    for (;;) {
      if (auto it = flights_.find(name); it != flights_.end()) return it->second;
      if (room()) break;
      if (absl::Status s = deadline.Interrupted(); !s.ok()) return s;
      mu_.AwaitWithTimeout(absl::Condition(&room), kPollSlice);
    }
    auto flight = std::make_shared<Flight>();
    flights_.emplace(name, flight);
    absl::Status started = posix::StartDetached("name lookup", [this, name, flight, owner] {
      absl::StatusOr<std::vector<std::string>> result = resolver_.Lookup(name);
      absl::MutexLock lock(&mu_);
      if (result.ok()) {
        flight->addresses = *std::move(result);
      } else {
        flight->code = result.status().code();
        flight->error = std::string(result.status().message());
      }
      flight->done.Notify();
      flights_.erase(name);
    });
    if (!started.ok()) {
      flights_.erase(name);
      return started;
    }
    return flight;
  }

  // Blocks until no lookup is under way.
  void AwaitIdle() ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    auto idle = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return flights_.empty(); };
    mu_.Await(absl::Condition(&idle));
  }

 private:
  Resolver& resolver_;
  absl::Mutex mu_;
  absl::flat_hash_map<std::string, std::shared_ptr<Flight>> flights_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

struct Connector::State {
  const int max_connections;
  const int max_per_server;
  const int64_t max_scram_hashes;
  Lookups lookups;

  absl::Mutex mu;
  // Places in use and abandoned work, in all and by server.
  int in_use ABSL_GUARDED_BY(mu) = 0;
  int abandoned ABSL_GUARDED_BY(mu) = 0;
  absl::flat_hash_map<std::string, int> in_use_by_server ABSL_GUARDED_BY(mu);
  absl::flat_hash_map<std::string, int> abandoned_by_server ABSL_GUARDED_BY(mu);
  // Workers still running. They are detached, as one may still be inside
  // libpq when the process exits; each holds a place or counts among the
  // abandoned, so they are bounded.
  int workers ABSL_GUARDED_BY(mu) = 0;

  State(int max, int per_server, Resolver& r, int64_t hashes)
      : max_connections(max), max_per_server(per_server), max_scram_hashes(hashes), lookups(r) {}

  absl::Status Acquire(const Deadline& deadline, const std::string& server)
      ABSL_LOCKS_EXCLUDED(mu) {
    absl::MutexLock lock(&mu);
    auto count = [](const absl::flat_hash_map<std::string, int>& counts, const std::string& key) {
      auto it = counts.find(key);
      return it == counts.end() ? 0 : it->second;
    };
    auto free = [&, this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
      return in_use < max_connections && abandoned < kMaxAbandoned &&
             count(in_use_by_server, server) < max_per_server &&
             count(abandoned_by_server, server) < kMaxAbandonedPerServer;
    };
    while (!free()) {
      if (absl::Status s = deadline.Interrupted(); !s.ok()) return s;
      mu.AwaitWithTimeout(absl::Condition(&free), kPollSlice);
    }
    ++in_use;
    ++in_use_by_server[server];
    return absl::OkStatus();
  }

  // Moves one of `server`'s places in use to its abandoned work.
  void Abandon(const std::string& server) ABSL_LOCKS_EXCLUDED(mu) {
    absl::MutexLock lock(&mu);
    Drop(in_use, in_use_by_server, server);
    ++abandoned;
    ++abandoned_by_server[server];
  }

  void Release(const std::string& server, bool was_abandoned) ABSL_LOCKS_EXCLUDED(mu) {
    absl::MutexLock lock(&mu);
    if (was_abandoned) {
      Drop(abandoned, abandoned_by_server, server);
    } else {
      Drop(in_use, in_use_by_server, server);
    }
  }

 private:
  static void Drop(int& total, absl::flat_hash_map<std::string, int>& counts,
                   const std::string& server) {
    --total;
    auto it = counts.find(server);
    if (--it->second == 0) counts.erase(it);
  }
};

void Connector::Slot::Release() {
  if (state_ == nullptr) return;
  state_->Release(server_, abandoned_);
  state_.reset();
}

void Connector::Slot::Abandon() {
  state_->Abandon(server_);
  abandoned_ = true;
}

namespace {

// The host and hostaddr lists that make libpq connect to the addresses of
// the names in `host` (a name or a comma-separated list) without looking
// anything up itself. Paths, abstract sockets, addresses and empty entries
// stay as they are. Empty lists when nothing needs looking up.
struct Targets {
  std::vector<std::string> hosts;
  std::vector<std::string> hostaddrs;
};

// One connection being made. The caller and the worker share it; whoever
// is last closes what was made and frees the slot.
struct Job {
  Config config;
  std::string dsn;
  Targets targets;
  Deadline deadline;
  Connector::Slot slot;

  std::atomic<bool> abandoned{false};
  absl::Notification done;
  absl::Mutex mu;
  bool finished ABSL_GUARDED_BY(mu) = false;
  absl::StatusOr<PGconnPtr> result ABSL_GUARDED_BY(mu);

  Job(const Config& c, const std::string& d, Targets t, const Deadline& dl, Connector::Slot s)
      : config(c), dsn(d), targets(std::move(t)), deadline(dl), slot(std::move(s)) {}
};

bool NeedsLookup(const std::string& entry) {
  return !entry.empty() && entry[0] != '/' && entry[0] != '@' && !IsNumericAddress(entry);
}

// Looks up every name of `host` at once; the targets keep the list's order.
// A name that fails is skipped while another entry remains.
absl::StatusOr<Targets> Resolve(const std::string& host, Lookups& lookups, const Deadline& deadline,
                                std::shared_ptr<const void> owner) {
  const std::vector<std::string> entries = absl::StrSplit(host, ',');
  std::vector<std::shared_ptr<Lookups::Flight>> flights(entries.size());
  bool looked_up = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!NeedsLookup(entries[i])) continue;
    absl::StatusOr<std::shared_ptr<Lookups::Flight>> flight =
        lookups.Join(entries[i], deadline, owner);
    if (!flight.ok()) return flight.status();
    flights[i] = *std::move(flight);
    looked_up = true;
  }
  if (!looked_up) return Targets{};

  Targets targets;
  absl::Status first_error;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& entry = entries[i];
    if (flights[i] == nullptr) {
      targets.hosts.push_back(entry);
      targets.hostaddrs.push_back(IsNumericAddress(entry) ? entry : "");
      continue;
    }
    const Lookups::Flight& flight = *flights[i];
    if (absl::Status s = deadline.WaitFor([&flight](absl::Duration slice) {
          return flight.done.WaitForNotificationWithTimeout(slice);
        });
        !s.ok()) {
      return s;
    }
    if (flight.code != absl::StatusCode::kOk) {
      if (first_error.ok()) first_error = flight.status();
      continue;
    }
    for (size_t j = 0; j < flight.addresses.size() && j < kMaxAddressesPerName; ++j) {
      targets.hosts.push_back(entry);
      targets.hostaddrs.push_back(flight.addresses[j]);
    }
  }
  if (targets.hosts.empty()) return first_error;
  return targets;
}

// Whose share a connection to `targets` (or, when nothing was looked up,
// to `host` as configured) takes: the first address libpq tries, or the
// first socket path. The port is left out, so that the ports of one machine
// share one share; IPv4 addresses in IPv6 form count as IPv4.
std::string ServerOf(const Targets& targets, const std::string& host) {
  std::string first;
  if (!targets.hosts.empty()) {
    first = targets.hostaddrs[0].empty() ? targets.hosts[0] : targets.hostaddrs[0];
  } else {
    first = std::string(host.substr(0, host.find(',')));
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, first.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof(text)) != nullptr) return text;
  }
  return first;
}

absl::StatusOr<PGconnPtr> MakeConnection(const Job& job, int64_t max_scram_hashes,
                                         const Deadline& deadline) {
  const Targets& targets = job.targets;

  // The connection string is expanded in place of dbname and later keywords
  // override it: client_encoding makes titles arrive in UTF-8 whatever the
  // database's encoding, and looked-up names connect to their addresses
  // (still verifying the certificate against the name). GSSAPI encryption
  // stays off: the plug-in logs in with a password, and asking the Kerberos
  // library for credentials first is a step that no deadline interrupts.
  const std::string idle = absl::StrCat(kKeepaliveIdleSeconds);
  const std::string interval = absl::StrCat(kKeepaliveIntervalSeconds);
  const std::string count = absl::StrCat(kKeepaliveCount);
  const std::string user_timeout = absl::StrCat(kTcpUserTimeoutMillis);
  std::vector<const char*> keywords = {"dbname",           "client_encoding", "gssencmode",
                                       "keepalives",       "keepalives_idle", "keepalives_interval",
                                       "keepalives_count", "tcp_user_timeout"};
  std::vector<const char*> values = {
      job.dsn.c_str(), "UTF8",           "disable",     "1",
      idle.c_str(),    interval.c_str(), count.c_str(), user_timeout.c_str()};
  const std::string hosts = absl::StrJoin(targets.hosts, ",");
  const std::string hostaddrs = absl::StrJoin(targets.hostaddrs, ",");
  if (!targets.hosts.empty()) {
    keywords.insert(keywords.end(), {"host", "hostaddr"});
    values.insert(values.end(), {hosts.c_str(), hostaddrs.c_str()});
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PGconnPtr conn(PQconnectStartParams(keywords.data(), values.data(), /*expand_dbname=*/1));
  if (conn == nullptr) return errors::New("out of memory", absl::StatusCode::kResourceExhausted);
  // The plug-in has no use for what a server has to say besides its
  // answers, and libpq's default writes it to standard error.
  PQsetNoticeReceiver(conn.get(), DropNotice, nullptr);
  // Only the verbose form of a refused login names its SQLSTATE.
  PQsetErrorVerbosity(conn.get(), PQERRORS_VERBOSE);

  const ScramHashLimit limit([&deadline] { return !deadline.Interrupted().ok(); },
                             max_scram_hashes);
  ReadBudget read_budget(kMaxLoginBytes);
  PostgresPollingStatusType state =
      PQstatus(conn.get()) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
    if (read_budget.exhausted()) return ReadBudgetExceeded("the login", kMaxLoginBytes);
    short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (absl::Status s = deadline.Wait(PQsocket(conn.get()), events); !s.ok()) return s;
    state = PQconnectPoll(conn.get());
  }
  switch (limit.cut()) {
    case ScramHashLimit::Cut::kNone:
      break;
    case ScramHashLimit::Cut::kStopped:
      return deadline.Interrupted();
    case ScramHashLimit::Cut::kTooMany:
      return TooManyScramIterations(max_scram_hashes);
  }
  if (state == PGRES_POLLING_FAILED || PQsetnonblocking(conn.get(), 1) != 0) {
    return ConnectionError(conn.get(), job.config.Password);
  }
  // The password is the profile's one proof of access; a server that never
  // asked for it would let any password read the tracker.
  if (PQconnectionUsedPassword(conn.get()) != 1) return PasswordNotCheckedError();
  return conn;
}

}  // namespace

Connector& Connector::Default() {
  static Connector* const kConnector = new Connector(Options{});
  return *kConnector;
}

Connector::Connector(Options options)
    : state_(std::make_shared<State>(
          std::max(1, options.max_connections), std::max(1, options.max_per_server),
          options.resolver != nullptr ? *options.resolver : SystemResolver(),
          options.max_scram_hashes)) {}

Connector::~Connector() {
  state_->lookups.AwaitIdle();
  absl::MutexLock lock(&state_->mu);
  auto idle = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_->mu) { return state_->workers == 0; };
  state_->mu.Await(absl::Condition(&idle));
}

CallContext Connector::Connection::Limits(const CallContext& ctx) const {
  CallContext limits = ctx;
  if (limits.deadline == absl::InfiniteFuture()) limits.deadline = made + kUnsetDeadlineBound;
  limits.stall_bound = kStatementStall;
  return limits;
}

absl::StatusOr<Connector::Connection> Connector::Connect(const CallContext& ctx,
                                                         const Config& config,
                                                         const std::string& dsn) {
  absl::StatusOr<Targets> targets =
      Resolve(config.Host, state_->lookups,
              Deadline(ctx, kLookupBound, "no answer from the name resolver"), state_);
  if (!targets.ok()) return targets.status();
  std::string server = ServerOf(*targets, config.Host);
  if (absl::Status s =
          state_->Acquire(Deadline(ctx, kSlotWait, "no database connection free"), server);
      !s.ok()) {
    return s;
  }
  const Deadline deadline(ctx, kConnectBound, "no answer from the server");
  auto job = std::make_shared<Job>(config, dsn, *std::move(targets), deadline,
                                   Slot(state_, std::move(server)));
  {
    absl::MutexLock lock(&state_->mu);
    ++state_->workers;
  }

  absl::Status started = posix::StartDetached("database connect", [state = state_, job] {
    const Deadline own = job->deadline.WithCancellation([&job] { return job->abandoned.load(); });
    absl::StatusOr<PGconnPtr> made = MakeConnection(*job, state->max_scram_hashes, own);
    bool left_behind;
    {
      absl::MutexLock job_lock(&job->mu);
      left_behind = job->abandoned;
      if (!left_behind) {
        job->result = std::move(made);
        job->finished = true;
        job->done.Notify();
      }
    }
    if (left_behind) {
      // The caller is gone and touches the job no more: what was made is
      // closed before its place among the abandoned work goes.
      made = absl::CancelledError();
      job->slot.Release();
    }
    absl::MutexLock state_lock(&state->mu);
    --state->workers;
  });
  if (!started.ok()) {
    absl::MutexLock lock(&state_->mu);
    --state_->workers;
    return started;
  }

  absl::Status waited = deadline.WaitFor(
      [&job](absl::Duration slice) { return job->done.WaitForNotificationWithTimeout(slice); });
  absl::MutexLock lock(&job->mu);
  if (!job->finished) {
    job->abandoned = true;
    job->slot.Abandon();
    return waited;
  }
  // Moved out, not copied: the worker may drop the job next, and a copy
  // would share the error's reference count with it.
  if (!job->result.ok()) return std::move(job->result).status();
  return Connection{std::move(job->slot), *std::move(job->result), absl::Now()};
}

absl::Status CheckConnectionString(const std::string& dsn, const Config& config) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(dsn.c_str(), &error);
  if (options == nullptr) {
    std::string message = error != nullptr ? error : "out of memory";
    PQfreemem(error);
    return errors::New(absl::StripTrailingAsciiWhitespace(message),
                       absl::StatusCode::kInvalidArgument);
  }
  PQconninfoFree(options);
  constexpr absl::string_view kSSLModes[] = {"disable", "allow",     "prefer",
                                             "require", "verify-ca", "verify-full"};
  if (std::find(std::begin(kSSLModes), std::end(kSSLModes), config.SSLMode) ==
      std::end(kSSLModes)) {
    return errors::New(absl::StrCat("invalid sslmode value: ", errors::Quote(config.SSLMode)),
                       absl::StatusCode::kInvalidArgument);
  }
  if (config.Port < 1 || config.Port > 65535) {
    return errors::New(absl::StrCat("invalid port number: ", config.Port),
                       absl::StatusCode::kInvalidArgument);
  }
  return absl::OkStatus();
}

}  // namespace corvane::tavrin
