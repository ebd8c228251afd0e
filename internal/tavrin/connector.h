// Opening database connections within bounds that neither the settings nor
// the server can stretch, and sharing them fairly between servers.
//
// A Connector hands out places: a connection to the tracker's database
// being made or in use by a Store. A server (what its name resolves to: the
// first address tried, whatever name or port led there) holds at most
// kMaxConnectionsPerServer places at once, so that one server that stalls,
// however many calls wait on it and however long their deadlines, keeps no
// other server's callers waiting; and it never takes more than that of the
// tracker's own connection slots. The process holds at most kMaxConnections
// in all, as many as it serves calls at once. A caller beyond its server's
// share waits for a place within its deadline and cancellation (and at most
// kSlotWait).
//
// Names are looked up before a place is taken, through the Resolver seam,
// on threads of their own: one lookup per name at a time, which every caller
// of that name waits for within kLookupBound, and at most kMaxLookups names
// at once. A resolver that never answers thus costs one thread per name,
// whatever the number of callers or ports. libpq is given the addresses,
// never names to look up itself.
//
// Each connection is made on a worker thread, so that the caller can leave
// at its deadline or cancellation even while libpq is inside a step that no
// wait can interrupt, such as hashing the password for a server that
// demands an absurd number of SCRAM iterations. A caller that leaves takes
// its place with it: its worker counts among the abandoned work instead,
// which holds back further callers of the same server
// (kMaxAbandonedPerServer) or, when a great deal of it lingers, all new
// callers (kMaxAbandoned). Abandoned work is short: the worker stops at its
// next wait and a password hash stops at once (see ScramHashLimit). Hashing
// is bounded for callers that wait too: kMaxScramHashes.
//
// Every connection asks for TCP keep-alives so that a server that vanishes
// is noticed without a deadline (see kKeepalive* below), and drops the
// server's notices: libpq would write them to standard error, which may be
// a pipe that nobody reads. Statements on a connection run under its
// Limits(): they end when the server makes no progress for kStatementStall,
// and a call that has no deadline of its own gets one (kUnsetDeadlineBound).
//
// Thread-safe. Default() lives as long as the process (its workers and
// lookups may be busy when the process exits). A Connector made by a test
// must not be destroyed while a worker or lookup of its own is stuck: the
// destructor waits for every one to end.
#ifndef CORVANE_INTERNAL_TAVRIN_CONNECTOR_H_
#define CORVANE_INTERNAL_TAVRIN_CONNECTOR_H_

#include <cstdint>
#include <memory>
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
// of them for itself; the host makes a handful of calls at a time. This is
// one server's share of the places.
inline constexpr int kMaxConnectionsPerServer = 8;
// The places of all servers together: the most calls the plug-in serves at
// once (its gRPC thread bound), so that a call to a server below its share
// never waits for another server's. Each place costs a descriptor, and a
// thread while it connects.
inline constexpr int kMaxConnections = 128;
// Connecting (TCP, TLS, login) ends after this at most, counted once a
// place is taken.
inline constexpr absl::Duration kConnectBound = absl::Seconds(10);
// Looking up the names of `tavrin.host` (all of them, at once) ends after
// this at most, whatever the resolver does.
inline constexpr absl::Duration kLookupBound = absl::Seconds(5);
// Names looked up at once. Lookups that outlast their callers count here
// until the resolver gives up (see resolver.h for how long that takes).
inline constexpr int kMaxLookups = 16;
// A call without a deadline waits this long at most for a free place.
inline constexpr absl::Duration kSlotWait = absl::Seconds(30);
// Abandoned work that makes new callers wait: of one server, so that one
// server's lingering work cannot use up the rest; of all servers, so that
// threads stay bounded.
inline constexpr int kMaxAbandonedPerServer = 4;
inline constexpr int kMaxAbandoned = 16;
// A statement ends when the server sends nothing (or takes nothing) for
// this long: a dead link, a stalled server or a lock that is not given up
// costs a place this long, not the host's whole deadline.
inline constexpr absl::Duration kStatementStall = absl::Seconds(30);
// The work of a call whose host set no deadline ends this long after its
// connection was made.
inline constexpr absl::Duration kUnsetDeadlineBound = absl::Minutes(5);
// Keep-alive probes start after 30 s of silence, every 10 s; a connection
// whose probes or data go unacknowledged for 60 s is dropped.
inline constexpr int kKeepaliveIdleSeconds = 30;
inline constexpr int kKeepaliveIntervalSeconds = 10;
inline constexpr int kKeepaliveCount = 3;
inline constexpr int kTcpUserTimeoutMillis = 60000;

class Connector {
 public:
  struct Options {
    int max_connections = kMaxConnections;
    int max_per_server = kMaxConnectionsPerServer;
    Resolver* resolver = nullptr;  // SystemResolver() when null; outlives the Connector
    int64_t max_scram_hashes = kMaxScramHashes;
  };

  struct State;

  // One place of a server, or among its abandoned work once its caller
  // has gone; freed when destroyed or released.
  class Slot {
   public:
    Slot() = default;
    Slot(std::shared_ptr<State> state, std::string server)
        : state_(std::move(state)), server_(std::move(server)) {}
    Slot(Slot&&) = default;
    Slot& operator=(Slot&& other) {
      Release();
      state_ = std::move(other.state_);
      server_ = std::move(other.server_);
      abandoned_ = other.abandoned_;
      return *this;
    }
    ~Slot() { Release(); }
    void Release();
    // Moves a held place to its server's abandoned work.
    void Abandon();

   private:
    std::shared_ptr<State> state_;
    std::string server_;
    bool abandoned_ = false;
  };

  // An open connection, non-blocking, with the slot it holds. Destroying it
  // closes the connection first, then frees the slot.
  struct Connection {
    Slot slot;
    PGconnPtr conn;
    absl::Time made = absl::InfinitePast();

    // What a statement on this connection for the call `ctx` runs under:
    // the call's deadline and cancellation, the stall bound, and for a call
    // without a deadline, kUnsetDeadlineBound from `made`.
    CallContext Limits(const CallContext& ctx) const;
  };

  // The process's connector: the default bounds, the machine's resolver.
  static Connector& Default();

  explicit Connector(Options options);
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Looks up the names of `config`, waits for a place of the server they
  // lead to, then connects with `dsn` (the connection string of `config`)
  // within kConnectBound or the caller's deadline. Errors are
  // kDeadlineExceeded or kCancelled when the caller's limits or a bound end
  // the wait, otherwise libpq's or the resolver's, with the password
  // removed.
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
