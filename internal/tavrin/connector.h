// Opening database connections within bounds that neither the settings nor
// the server can stretch.
//
// A Connector caps how many connections to the tracker's database the
// process holds at once for callers: being made or in use by a Store. A
// caller beyond the cap waits for a slot within its deadline and
// cancellation (and at most kSlotWait). Each connection is made on a worker
// thread, so that the caller can leave at its deadline or cancellation even
// while libpq is inside a step that no wait can interrupt: looking up names,
// or hashing the password for a server that demands an absurd number of
// SCRAM iterations. Names are looked up through the Resolver seam and libpq
// is given addresses, never names to look up itself.
//
// A caller that leaves takes its place under the cap with it: its worker
// counts among the abandoned work instead, which holds back nobody but
// further callers of the same server (kMaxAbandonedPerServer) or, when a
// great deal of it lingers, all new callers (kMaxAbandoned), so the threads
// and descriptors of abandoned work stay bounded. Abandoned work is itself
// short: the worker stops at its next wait, and a password hash stops at
// once (see ScramHashLimit), so only a name lookup can keep it for long.
// Hashing is bounded for callers that wait too: kMaxScramHashes.
//
// Every connection asks for TCP keep-alives so that a server that vanishes
// is noticed without a deadline (see kKeepalive* below), and drops the
// server's notices: libpq would write them to standard error, which may be
// a pipe that nobody reads.
//
// Thread-safe. Default() lives as long as the process (its workers may be
// busy when the process exits). A Connector made by a test must not be
// destroyed while a worker of its own is stuck: the destructor waits for
// every worker to end.
#ifndef CORVANE_INTERNAL_TAVRIN_CONNECTOR_H_
#define CORVANE_INTERNAL_TAVRIN_CONNECTOR_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "internal/tavrin/call_context.h"
#include "internal/tavrin/config.h"
#include "internal/tavrin/pq_handles.h"
#include "internal/tavrin/resolver.h"
#include "internal/tavrin/scram_hash_limit.h"

namespace corvane::tavrin {

// PostgreSQL allows 100 connections by default and the tracker needs most
// of them for itself; the host makes a handful of calls at a time.
inline constexpr int kDefaultMaxConnections = 8;
// Connecting (looking up names, TCP, TLS, login) ends after this at most.
inline constexpr absl::Duration kConnectBound = absl::Seconds(10);
// A call without a deadline waits this long at most for a free slot.
inline constexpr absl::Duration kSlotWait = absl::Seconds(30);
// Abandoned work that makes new callers wait: of one server (its host and
// port as configured), so that one server's lingering lookups cannot use
// up the rest; of all servers, so that threads stay bounded (at most
// twice the cap plus this many, counting the callers under way).
inline constexpr int kMaxAbandonedPerServer = 4;
inline constexpr int kMaxAbandoned = 16;
// Keep-alive probes start after 30 s of silence, every 10 s; a connection
// whose probes or data go unacknowledged for 60 s is dropped.
inline constexpr int kKeepaliveIdleSeconds = 30;
inline constexpr int kKeepaliveIntervalSeconds = 10;
inline constexpr int kKeepaliveCount = 3;
inline constexpr int kTcpUserTimeoutMillis = 60000;

class Connector {
 public:
  struct Options {
    int max_connections = kDefaultMaxConnections;
    Resolver* resolver = nullptr;  // SystemResolver() when null; outlives the Connector
    int64_t max_scram_hashes = kMaxScramHashes;
  };

  struct State;

  // One place under the cap, or among the abandoned work of a server once
  // its caller has gone; freed when destroyed or released.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Slot(Slot&&) = default;
    Slot& operator=(Slot&& other) {
      Release();
      state_ = std::move(other.state_);
      abandoned_server_ = std::move(other.abandoned_server_);
      return *this;
    }
    ~Slot() { Release(); }
    void Release();
    // Moves a held place from the cap to the abandoned work of `server`.
    void Abandon(const std::string& server);

   private:
    std::shared_ptr<State> state_;
    std::optional<std::string> abandoned_server_;
  };

  // An open connection, non-blocking, with the slot it holds. Destroying it
  // closes the connection first, then frees the slot.
  struct Connection {
    Slot slot;
    PGconnPtr conn;
  };

  // The process's connector: kDefaultMaxConnections, the machine's resolver.
  static Connector& Default();

  explicit Connector(Options options);
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Waits for a slot, then connects with `dsn` (the connection string of
  // `config`) within kConnectBound or the caller's deadline. Errors are
  // kDeadlineExceeded or kCancelled when the caller's limits end the wait,
  // otherwise libpq's or the resolver's, with the password removed.
  absl::StatusOr<Connection> Connect(const CallContext& ctx, const Config& config,
                                     const std::string& dsn);

 private:
  std::shared_ptr<State> state_;
};

// Rejects what libpq would refuse before contacting anyone (a malformed
// `dsn`, an unknown sslmode, a port out of range in `config`), so that such
// settings are told apart from a server that cannot be reached.
absl::Status CheckConnectionString(const std::string& dsn, const Config& config);

}  // namespace corvane::tavrin

#endif  // CORVANE_INTERNAL_TAVRIN_CONNECTOR_H_
