// Support for tests of the plug-in executable as a whole: launching it the
// way the host does, the requests a host sends, what /proc tells about the
// process, the database sessions it leaves, a link between host and plug-in
// that a test can cut, and a PostgreSQL server that a test can stop and
// start again.
//
// Everything here is for one test at a time: not thread-safe unless a
// comment says so.
#ifndef CORVANE_CMD_CORVANE_TAVRIN_PLUGIN_TESTING_SYSTEM_TESTING_H_
#define CORVANE_CMD_CORVANE_TAVRIN_PLUGIN_TESTING_SYSTEM_TESTING_H_

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "corvane/plugin/v1/common.grpc.pb.h"
#include "corvane/plugin/v1/watch_sync_provider.grpc.pb.h"
#include "internal/provider/testing/provider_test_server.h"
#include "internal/tavrin/config.h"
#include "internal/tavrin/testing/testdb.h"
#include "pkg/pluginframework/unix_listener.h"
#include "pkg/pluginhost/host.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::systemtest {

namespace pb = corvane::plugin::v1;
using ::corvane::provider::testing::ExpectDeadlineOrTemporaryFault;
using ::corvane::provider::testing::ExpectOnlyFault;
using ::corvane::provider::testing::ProfileFor;
using ::corvane::provider::testing::SettingsFor;

// Names the cases of a test that runs once over one connection per channel
// and once over a multiplexed connection.
std::string ConnectionKind(const ::testing::TestParamInfo<bool>& multiplexed);

// Polls `done` every 20 ms until it holds or `timeout` passes; its last
// answer.
bool Eventually(const std::function<bool()>& done, absl::Duration timeout);

// Whether this build, the plug-in's included, runs under a sanitizer, whose
// own bookkeeping (freed memory held back, shadow memory) makes resident
// memory no measure of what the program keeps; the sanitizer checks leaks
// itself.
// GCC names the sanitizers by macro, clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVANE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CORVANE_SANITIZED 1
#endif
#endif
#ifdef CORVANE_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// Path of the plug-in executable of this build.
std::string PluginExecutable();

// A fresh directory under /tmp, removed with its contents when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Names of its entries.
  std::vector<std::string> Entries() const;

 private:
  std::string path_;
};

// The plug-in executable under test, started with its socket in a
// directory of its own and connected as the host connects, its first call
// made (so the host's connection is open). The process is
// killed when this is destroyed, unless it has ended.
class Plugin {
 public:
  // Fills in the executable and the socket directory of `options`.
  // Fails the running test and gives nullptr when it cannot connect.
  static std::unique_ptr<Plugin> Start(
      pluginhost::LaunchOptions options = {},
      std::unique_ptr<pluginhost::ChannelFactory> factory = nullptr);

  pluginhost::PluginHost& host() { return *host_; }
  pid_t pid() { return host_->process().pid(); }
  const TempDir& socket_dir() const { return socket_dir_; }
  pb::DezerOzazProvider::Stub& provider() { return *provider_; }
  pb::Runtime::Stub& runtime() { return *runtime_; }

  // Stops it through the controller: expects status 0 and no socket file
  // left behind.
  void ExpectCleanShutdown();
  // Expects it to end by itself, with status 0 and no socket file left.
  void ExpectEndsCleanly(absl::Duration timeout = absl::Seconds(20));

 private:
  Plugin() = default;

  TempDir socket_dir_;
  std::unique_ptr<pluginhost::PluginHost> host_;
  std::unique_ptr<pb::DezerOzazProvider::Stub> provider_;
  std::unique_ptr<pb::Runtime::Stub> runtime_;
};

// A loopback TCP port where nothing listens (free a moment ago).
int ClosedLoopbackPort();

pb::DezerOzazListRemoteStateRequest ListRequest(const pb::DezerOzazAuthenticatedContext& profile,
                                                const std::string& page_token = "",
                                                int page_size = 0);

// One call with a deadline (a generous one by default, so that a hang
// fails the test instead of stalling it).
grpc::Status List(pb::DezerOzazProvider::Stub& stub,
                  const pb::DezerOzazListRemoteStateRequest& request,
                  pb::DezerOzazListRemoteStateResponse* response,
                  absl::Duration deadline = absl::Seconds(60));

// The database fault of every unavailable or broken server.
constexpr char kTemporaryMessage[] =
    "Tavrin PostgreSQL is temporarily unavailable or its schema is incompatible";

// What /proc tells about a process.
struct ProcessStats {
  int descriptors = 0;
  int threads = 0;
  int64_t resident_kib = 0;
  int64_t peak_resident_kib = 0;  // since the process started
};
absl::StatusOr<ProcessStats> StatsOf(pid_t pid);

// Sessions of the database's read-only role on the server, and those of
// them asleep in pg_sleep.
int SessionsOfReadOnlyRole(tavrin::testing::TestDatabase& db);
int SleepingSessionsOfReadOnlyRole(tavrin::testing::TestDatabase& db);

// Makes every read of app_movie by the read-only role wait `seconds` on the
// server (once per statement) before it answers; the catalog reads of the
// schema check are not slowed.
absl::Status SlowDownMovieReads(tavrin::testing::TestDatabase& db, double seconds);
absl::Status RestoreMovieReads(tavrin::testing::TestDatabase& db);

// A Unix socket in front of the plug-in's: each connection made to it is
// passed on to the target, byte for byte, until Cut() drops all of them at
// once, as when the host goes away. Thread-safe.
class CuttableLink {
 public:
  static absl::StatusOr<std::shared_ptr<CuttableLink>> Start(const std::string& dir);
  ~CuttableLink();

  std::string address() const;
  // Where connections go; set before the first one is made.
  void Aim(const std::string& target) ABSL_LOCKS_EXCLUDED(mu_);
  // Closes every connection on both sides and stops accepting.
  void Cut() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  explicit CuttableLink(std::unique_ptr<pluginframework::UnixListener> listener);
  void AcceptLoop() ABSL_LOCKS_EXCLUDED(mu_);
  // Copies until either side ends, then passes the end on.
  static void Pump(int from, int to);

  const std::unique_ptr<pluginframework::UnixListener> listener_;
  absl::Mutex mu_;
  std::string target_ ABSL_GUARDED_BY(mu_);
  bool cut_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<posix::UniqueFd> connections_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread> pumps_ ABSL_GUARDED_BY(mu_);
  std::thread acceptor_;
};

// Makes the channels of `inner` through `link`, aimed at the address that
// the plug-in announces.
std::unique_ptr<pluginhost::ChannelFactory> ThroughLink(
    std::shared_ptr<CuttableLink> link, std::unique_ptr<pluginhost::ChannelFactory> inner);

// A PostgreSQL 15 server of one test's own, made with initdb in a fresh
// directory (a few seconds): loopback only, scram-sha-256 password logins,
// TLS, fsync off. Runs as the `postgres` OS user when the test runs as
// root. PGBIN overrides where the server's programs are. Stopped and
// removed when destroyed.
class PrivateServer {
 public:
  static absl::StatusOr<std::unique_ptr<PrivateServer>> Start();
  ~PrivateServer();
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  const tavrin::testing::TestServer& server() const { return server_; }

  // Shuts the server down as an administrator does (pg_ctl stop, fast
  // mode): open sessions are ended, new ones refused.
  absl::Status Stop();
  // Starts it again on the same port.
  absl::Status Restart();

  // Runs SQL as the superuser in `database` on a connection of its own (the
  // sessions of a TestDatabase do not outlive a stop).
  absl::Status Exec(absl::string_view database, absl::string_view sql);

 private:
  PrivateServer() = default;
  absl::Status PgCtl(const std::string& arguments);

  TempDir dir_;
  tavrin::testing::TestServer server_;
  bool running_ = false;
};

}  // namespace corvane::systemtest

#endif  // CORVANE_CMD_CORVANE_TAVRIN_PLUGIN_TESTING_SYSTEM_TESTING_H_
