#include "internal/tavrin/connector.h"

#include <libpq-fe.h>
#include <openssl/crypto.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <string>
#include <thread>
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

}  // namespace

struct Connector::State {
  const int max_connections;
  Resolver& resolver;
  const int64_t max_scram_hashes;

  absl::Mutex mu;
  int in_use ABSL_GUARDED_BY(mu) = 0;
  // Work whose caller has gone, in all and by server.
  int abandoned ABSL_GUARDED_BY(mu) = 0;
  absl::flat_hash_map<std::string, int> abandoned_by_server ABSL_GUARDED_BY(mu);
  // Workers still running. They are detached, as one may be stuck in a
  // name lookup when the process exits; each holds a place under the cap or
  // among the abandoned, so they are bounded.
  int workers ABSL_GUARDED_BY(mu) = 0;

  State(int max, Resolver& r, int64_t hashes)
      : max_connections(max), resolver(r), max_scram_hashes(hashes) {}

  absl::Status Acquire(const Deadline& deadline, const std::string& server)
      ABSL_LOCKS_EXCLUDED(mu) {
    absl::MutexLock lock(&mu);
    auto free = [this, &server]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
      if (in_use >= max_connections || abandoned >= kMaxAbandoned) return false;
      auto it = abandoned_by_server.find(server);
      return it == abandoned_by_server.end() || it->second < kMaxAbandonedPerServer;
    };
    while (!free()) {
      if (absl::Status s = deadline.Interrupted(); !s.ok()) return s;
      mu.AwaitWithTimeout(absl::Condition(&free), kPollSlice);
    }
    ++in_use;
    return absl::OkStatus();
  }

  void Abandon(const std::string& server) ABSL_LOCKS_EXCLUDED(mu) {
    absl::MutexLock lock(&mu);
    --in_use;
    ++abandoned;
    ++abandoned_by_server[server];
  }

  void Release(const std::optional<std::string>& abandoned_server) ABSL_LOCKS_EXCLUDED(mu) {
    absl::MutexLock lock(&mu);
    if (!abandoned_server) {
      --in_use;
      return;
    }
    --abandoned;
    auto it = abandoned_by_server.find(*abandoned_server);
    if (--it->second == 0) abandoned_by_server.erase(it);
  }
};

void Connector::Slot::Release() {
  if (state_ == nullptr) return;
  state_->Release(abandoned_server_);
  state_.reset();
}

void Connector::Slot::Abandon(const std::string& server) {
  state_->Abandon(server);
  abandoned_server_ = server;
}

namespace {

// One connection being made. The caller and the worker share it; whoever
// is last closes what was made and frees the slot.
struct Job {
  Config config;
  std::string dsn;
  Deadline deadline;
  std::string server;  // whose abandoned work this becomes
  Connector::Slot slot;

  std::atomic<bool> abandoned{false};
  absl::Notification done;
  absl::Mutex mu;
  bool finished ABSL_GUARDED_BY(mu) = false;
  absl::StatusOr<PGconnPtr> result ABSL_GUARDED_BY(mu);

  Job(const Config& c, const std::string& d, const Deadline& dl, std::string sv,
      Connector::Slot s)
      : config(c), dsn(d), deadline(dl), server(std::move(sv)), slot(std::move(s)) {}
};

// The host and hostaddr lists that make libpq connect to the addresses of
// the names in `host` (a name or a comma-separated list) without looking
// anything up itself. Paths, abstract sockets, addresses and empty entries
// stay as they are. Empty lists when nothing needs looking up.
struct Targets {
  std::vector<std::string> hosts;
  std::vector<std::string> hostaddrs;
};

absl::StatusOr<Targets> Resolve(const std::string& host, Resolver& resolver,
                                const Deadline& deadline) {
  Targets targets;
  bool looked_up = false;
  absl::Status first_error;
  for (absl::string_view piece : absl::StrSplit(host, ',')) {
    if (absl::Status s = deadline.Interrupted(); !s.ok()) return s;
    std::string entry(piece);
    if (entry.empty() || entry[0] == '/' || entry[0] == '@') {
      targets.hosts.push_back(entry);
      targets.hostaddrs.emplace_back();
      continue;
    }
    if (IsNumericAddress(entry)) {
      targets.hosts.push_back(entry);
      targets.hostaddrs.push_back(entry);
      continue;
    }
    looked_up = true;
    absl::StatusOr<std::vector<std::string>> addresses = resolver.Lookup(entry);
    if (!addresses.ok()) {
      if (first_error.ok()) first_error = addresses.status();
      continue;
    }
    for (size_t i = 0; i < addresses->size() && i < kMaxAddressesPerName; ++i) {
      targets.hosts.push_back(entry);
      targets.hostaddrs.push_back((*addresses)[i]);
    }
  }
  if (!looked_up) return Targets{};
  if (targets.hosts.empty()) return first_error;
  return targets;
}

absl::StatusOr<PGconnPtr> MakeConnection(const Job& job, Resolver& resolver,
                                         int64_t max_scram_hashes, const Deadline& deadline) {
  absl::StatusOr<Targets> targets = Resolve(job.config.Host, resolver, deadline);
  if (!targets.ok()) return targets.status();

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
  std::vector<const char*> keywords = {"dbname",           "client_encoding",
                                       "gssencmode",       "keepalives",
                                       "keepalives_idle",  "keepalives_interval",
                                       "keepalives_count", "tcp_user_timeout"};
  std::vector<const char*> values = {job.dsn.c_str(), "UTF8",           "disable",
                                     "1",             idle.c_str(),     interval.c_str(),
                                     count.c_str(),   user_timeout.c_str()};
  const std::string hosts = absl::StrJoin(targets->hosts, ",");
  const std::string hostaddrs = absl::StrJoin(targets->hostaddrs, ",");
  if (!targets->hosts.empty()) {
    keywords.insert(keywords.end(), {"host", "hostaddr"});
    values.insert(values.end(), {hosts.c_str(), hostaddrs.c_str()});
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PGconnPtr conn(PQconnectStartParams(keywords.data(), values.data(), /*expand_dbname=*/1));
  if (conn == nullptr) return errors::New("out of memory");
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
  static Connector* const connector = new Connector(Options{});
  return *connector;
}

Connector::Connector(Options options)
    : state_(std::make_shared<State>(
          std::max(1, options.max_connections),
          options.resolver != nullptr ? *options.resolver : SystemResolver(),
          options.max_scram_hashes)) {}

Connector::~Connector() {
  absl::MutexLock lock(&state_->mu);
  auto idle = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_->mu) { return state_->workers == 0; };
  state_->mu.Await(absl::Condition(&idle));
}

absl::StatusOr<Connector::Connection> Connector::Connect(const CallContext& ctx,
                                                         const Config& config,
                                                         const std::string& dsn) {
  std::string server = absl::StrCat(config.Host, ":", config.Port);
  if (absl::Status s =
          state_->Acquire(Deadline(ctx, kSlotWait, "no database connection free"), server);
      !s.ok()) {
    return s;
  }
  const Deadline deadline(ctx, kConnectBound, "no answer from the server");
  auto job = std::make_shared<Job>(config, dsn, deadline, std::move(server), Slot(state_));
  {
    absl::MutexLock lock(&state_->mu);
    ++state_->workers;
  }

  absl::Status started = posix::StartDetached("database connect", [state = state_, job] {
    const Deadline own =
        job->deadline.WithCancellation([&job] { return job->abandoned.load(); });
    absl::StatusOr<PGconnPtr> made = MakeConnection(*job, state->resolver, state->max_scram_hashes, own);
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
    job->slot.Abandon(job->server);
    return waited;
  }
  // Moved out, not copied: the worker may drop the job next, and a copy
  // would share the error's reference count with it.
  if (!job->result.ok()) return std::move(job->result).status();
  return Connection{std::move(job->slot), *std::move(job->result)};
}

absl::Status CheckConnectionString(const std::string& dsn, const Config& config) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(dsn.c_str(), &error);
  if (options == nullptr) {
    std::string message = error != nullptr ? error : "out of memory";
    PQfreemem(error);
    return errors::New(absl::StripTrailingAsciiWhitespace(message));
  }
  PQconninfoFree(options);
  constexpr absl::string_view kSSLModes[] = {"disable", "allow", "prefer",
                                             "require", "verify-ca", "verify-full"};
  if (std::find(std::begin(kSSLModes), std::end(kSSLModes), config.SSLMode) ==
      std::end(kSSLModes)) {
    return errors::New(absl::StrCat("invalid sslmode value: ", errors::Quote(config.SSLMode)));
  }
  if (config.Port < 1 || config.Port > 65535) {
    return errors::New(absl::StrCat("invalid port number: ", config.Port));
  }
  return absl::OkStatus();
}

}  // namespace corvane::tavrin
