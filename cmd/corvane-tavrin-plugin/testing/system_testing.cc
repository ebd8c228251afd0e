/*
 * Launches the plug-in for the system tests and gives them the means to disturb and measure it.
 * Plugin::Start brings up the process, its channel and its stubs, and the two shutdown checks end
 * that life by looking at the exit status and the socket directory. CuttableLink stands between
 * host and plug-in as a relay of bytes that a test can break at will; ThroughLink puts it in the
 * path of a channel factory. PrivateServer builds a throwaway PostgreSQL cluster that can be
 * stopped and started on one port. Helpers that cannot return a status record a test failure
 * themselves.
 */
#include "cmd/corvane-tavrin-plugin/testing/system_testing.h"

#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "internal/tavrin/pg_error.h"
#include "internal/tavrin/pq_handles.h"
#include "pkg/errors/errors.h"
#include "pkg/pluginframework/tls/certificate.h"
#include "pkg/pluginframework/unix_listener.h"
#include "pkg/posix/unix_socket.h"

namespace corvane::systemtest {
namespace {

namespace fs = std::filesystem;
using posix::UniqueFd;
using tavrin::testing::TestDatabase;

// A file that cannot be opened reads as an empty string. Streaming to the end, not asking for the
// size first, also suits /proc, whose files report a size of 0.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

absl::Status WriteFile(const std::string& path, absl::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing before the check flushes the buffer, so a write that fails only then, on a full disk
  // for instance, is still reported.
  out.close();
  if (!out) return errors::New(absl::StrCat("write ", path));
  return absl::OkStatus();
}

// Returns -1 when the directory cannot be read, which keeps it apart from an empty one; StatsOf
// relies on this to notice that a process is gone.
int CountEntries(const std::string& dir) {
  std::error_code error;
  int n = 0;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) ++n;
  return error ? -1 : n;
}

// The first number of a count(*) query.
int CountOf(TestDatabase& db, absl::string_view sql) {
  // The role's name is bound as $1, so each statement passed in has to use that parameter. A
  // failed query, no row or a NULL leaves n at -1 and records a failure.
  absl::StatusOr<tavrin::testing::Rows> rows = db.Query(sql, {db.read_only_role()});
  int n = -1;
  if (!rows.ok() || rows->empty() || !(*rows)[0][0] || !absl::SimpleAtoi(*(*rows)[0][0], &n)) {
    ADD_FAILURE() << "count sessions: " << rows.status();
  }
  return n;
}

}  // namespace

// The condition is tested before the clock, so it runs at least once even with a zero timeout, and
// once more after the last sleep. The time `done` itself takes is not limited: a slow condition
// can overrun the timeout.
bool Eventually(const std::function<bool()>& done, absl::Duration timeout) {
  const absl::Time give_up = absl::Now() + timeout;
  while (!done()) {
    if (absl::Now() >= give_up) return false;
    absl::SleepFor(absl::Milliseconds(20));
  }
  return true;
}

std::string ConnectionKind(const ::testing::TestParamInfo<bool>& multiplexed) {
  return multiplexed.param ? "Multiplexed" : "OnePerChannel";
}

std::string PluginExecutable() { return CORVANE_TAVRIN_PLUGIN; }

TempDir::TempDir() {
  // mkdtemp overwrites the six X's in place, so the buffer must be writable and holds the final
  // name afterwards. The path is short because Unix socket addresses, which have little room, are
  // made beneath it.
  std::string pattern = "/tmp/corvane-system-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  path_ = pattern;
}

// The overload with an error code keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::Entries() const {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(path_, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

// Returns null after recording a failure, so callers must check the pointer before using it. The
// socket directory in `options` is always replaced by the plug-in's own, which the shutdown checks
// later expect to find empty; the executable is replaced only when none was given.
std::unique_ptr<Plugin> Plugin::Start(pluginhost::LaunchOptions options,
                                      std::unique_ptr<pluginhost::ChannelFactory> factory) {
  std::unique_ptr<Plugin> plugin(new Plugin);
  if (options.executable.empty()) options.executable = PluginExecutable();
  options.socket_dir = plugin->socket_dir_.path();
  absl::StatusOr<std::unique_ptr<pluginhost::PluginHost>> host =
      pluginhost::PluginHost::Start(std::move(options));
  if (!host.ok()) {
    ADD_FAILURE() << host.status();
    return nullptr;
  }
  plugin->host_ = *std::move(host);
  // Connecting is a step apart from launching: by now the process exists, so its standard error
  // can be quoted when the connection fails.
  if (absl::Status connected = plugin->host_->Connect(std::move(factory)); !connected.ok()) {
    ADD_FAILURE() << connected << "\nstderr:\n" << plugin->host_->process().Stderr();
    return nullptr;
  }
  plugin->provider_ = pb::DezerOzazProvider::NewStub(plugin->host_->channel());
  plugin->runtime_ = pb::Runtime::NewStub(plugin->host_->channel());
  // One real call, limited to ten seconds, shows that the plug-in answers before any test starts
  // measuring it.
  grpc::ClientContext context;
  context.set_deadline(absl::ToChronoTime(absl::Now() + absl::Seconds(10)));
  pb::GetManifestResponse manifest;
  if (grpc::Status status = plugin->runtime_->GetManifest(&context, {}, &manifest); !status.ok()) {
    ADD_FAILURE() << "GetManifest: " << status.error_message();
    return nullptr;
  }
  return plugin;
}

// Asks the host to shut the plug-in down, then wants exit status 0 and no socket left behind. A
// failed ASSERT leaves only this method; the calling test carries on.
void Plugin::ExpectCleanShutdown() {
  absl::StatusOr<int> status = host_->Shutdown(absl::Seconds(20));
  ASSERT_TRUE(status.ok()) << status.status() << "\nstderr:\n" << host_->process().Stderr();
  EXPECT_EQ(*status, 0) << host_->process().Stderr();
  EXPECT_TRUE(socket_dir_.Entries().empty());
}

// Unlike ExpectCleanShutdown, this only waits: the test must already have given the plug-in a
// reason to end.
void Plugin::ExpectEndsCleanly(absl::Duration timeout) {
  absl::StatusOr<int> status = host_->process().Wait(timeout);
  ASSERT_TRUE(status.ok()) << status.status() << "\nstderr:\n" << host_->process().Stderr();
  EXPECT_EQ(*status, 0) << host_->process().Stderr();
  EXPECT_TRUE(socket_dir_.Entries().empty());
}

// Binding to port 0 makes the kernel choose a free port, which is released when fd closes on
// return. Nothing ever listens on it, so connections are refused, but it is not reserved: another
// process may take it later. Returns 0 on failure.
int ClosedLoopbackPort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

pb::DezerOzazListRemoteStateRequest ListRequest(const pb::DezerOzazAuthenticatedContext& profile,
                                                const std::string& page_token, int page_size) {
  pb::DezerOzazListRemoteStateRequest request;
  *request.mutable_context() = profile;
  request.set_page_token(page_token);
  request.set_page_size(page_size);
  return request;
}

grpc::Status List(pb::DezerOzazProvider::Stub& stub,
                  const pb::DezerOzazListRemoteStateRequest& request,
                  pb::DezerOzazListRemoteStateResponse* response, absl::Duration deadline) {
  grpc::ClientContext context;
  context.set_deadline(absl::ToChronoTime(absl::Now() + deadline));
  return stub.ListRemoteState(&context, request, response);
}

absl::StatusOr<ProcessStats> StatsOf(pid_t pid) {
  const std::string proc = absl::StrCat("/proc/", pid);
  ProcessStats stats;
  stats.descriptors = CountEntries(proc + "/fd");
  stats.threads = CountEntries(proc + "/task");
  // Either count is -1 when the process has no readable /proc entry. If it ends after this check,
  // the status text may be empty and the memory figures keep their initial values.
  if (stats.descriptors < 0 || stats.threads < 0) {
    return errors::New(absl::StrCat("no process ", pid));
  }
  std::istringstream status(ReadFile(proc + "/status"));
  for (std::string line; std::getline(status, line);) {
    // rfind with position 0 tests for a prefix, and 6 is the length of "VmRSS:" and of "VmHWM:".
    // From "VmRSS:   5120 kB" the extraction skips the blanks, takes 5120 and leaves the unit.
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream(line.substr(6)) >> stats.resident_kib;
    } else if (line.rfind("VmHWM:", 0) == 0) {
      std::istringstream(line.substr(6)) >> stats.peak_resident_kib;
    }
  }
  return stats;
}

int SessionsOfReadOnlyRole(TestDatabase& db) {
  return CountOf(db, "SELECT count(*) FROM pg_stat_activity WHERE usename = $1");
}

int SleepingSessionsOfReadOnlyRole(TestDatabase& db) {
  // PgSleep is the wait event of a session inside pg_sleep, so this counts the statements
  // currently held up by SlowDownMovieReads.
  return CountOf(
      db, "SELECT count(*) FROM pg_stat_activity WHERE usename = $1 AND wait_event = 'PgSleep'");
}

absl::Status SlowDownMovieReads(TestDatabase& db, double seconds) {
  // An uncorrelated sub-select runs once per statement.
  absl::Status s = db.Exec("ALTER TABLE public.app_movie ENABLE ROW LEVEL SECURITY");
  if (s.ok()) {
    // pg_sleep yields one row, so the sub-select is true and every movie stays visible, only
    // later; 0.5 becomes pg_sleep(0.5). Superusers, and the table's owner unless row security is
    // forced, skip policies and are not delayed. If this statement fails after the first
    // succeeded, row security without a policy hides all rows from other roles until
    // RestoreMovieReads runs.
    s = db.Exec(absl::StrFormat(
        "CREATE POLICY slow ON public.app_movie FOR SELECT USING ((SELECT true FROM pg_sleep(%g)))",
        seconds));
  }
  return s;
}

absl::Status RestoreMovieReads(TestDatabase& db) {
  // IF EXISTS lets this run as clean-up even when the policy was never created, or a second time.
  absl::Status s = db.Exec("DROP POLICY IF EXISTS slow ON public.app_movie");
  if (s.ok()) s = db.Exec("ALTER TABLE public.app_movie DISABLE ROW LEVEL SECURITY");
  return s;
}

// ---------------------------------------------------------------------------

CuttableLink::CuttableLink(std::unique_ptr<pluginframework::UnixListener> listener)
    : listener_(std::move(listener)) {}

absl::StatusOr<std::shared_ptr<CuttableLink>> CuttableLink::Start(const std::string& dir) {
  absl::StatusOr<std::unique_ptr<pluginframework::UnixListener>> listener =
      pluginframework::UnixListener::Open({.directory = dir});
  if (!listener.ok()) return listener.status();
  std::shared_ptr<CuttableLink> link(new CuttableLink(*std::move(listener)));
  // The thread gets a plain pointer on purpose. A shared_ptr would keep the link alive for as long
  // as the loop runs, and the destructor, which ends the loop, could then not start. The
  // destructor joins the thread, so the pointer stays valid.
  link->acceptor_ = std::thread([link = link.get()] { link->AcceptLoop(); });
  return link;
}

CuttableLink::~CuttableLink() {
  // The order of the teardown matters. Cutting ends the accept loop and wakes the pumps; joining
  // the acceptor first means that no pump can be added afterwards. The descriptors in connections_
  // close only after the last join, so no pump ever uses a number that has been reused.
  Cut();
  acceptor_.join();
  std::vector<std::thread> pumps;
  {
    absl::MutexLock lock(&mu_);
    pumps = std::move(pumps_);
  }
  for (std::thread& pump : pumps) pump.join();
}

std::string CuttableLink::address() const { return listener_->Address(); }

// Takes effect for connections accepted from now on; pairs already joined keep the socket they
// were dialled to.
void CuttableLink::Aim(const std::string& target) {
  absl::MutexLock lock(&mu_);
  target_ = target;
}

// Final: nothing resets cut_, so a cut link carries no further connection. The sockets are shut
// down, not closed, which wakes pumps blocked in read while their descriptor numbers stay valid.
// Setting the flag and walking the list under one lock leaves no gap: a pair is either registered
// and shut down here, or AcceptLoop sees the flag.
void CuttableLink::Cut() {
  {
    absl::MutexLock lock(&mu_);
    cut_ = true;
    for (const UniqueFd& fd : connections_) ::shutdown(fd.get(), SHUT_RDWR);
  }
  listener_->Close();
}

void CuttableLink::AcceptLoop() {
  for (;;) {
    absl::StatusOr<UniqueFd> host_side = listener_->Accept();
    // Closing the listener in Cut is the usual way out; any other accept failure ends the loop
    // too.
    if (!host_side.ok()) return;
    std::string target;
    {
      absl::MutexLock lock(&mu_);
      if (cut_) return;
      target = target_;
    }
    absl::StatusOr<UniqueFd> plugin_side = posix::DialUnix(target);
    // When the target cannot be reached, the accepted socket closes as it goes out of scope, so
    // the host sees a dropped connection and the link goes on accepting.
    if (!plugin_side.ok()) continue;
    absl::MutexLock lock(&mu_);
    // Checked a second time because the dial ran without the lock and Cut may have come in
    // between; registering the pair now would leave it open after the cut.
    if (cut_) return;
    // The numbers are read before the owners move into connections_. Each pair needs two threads,
    // one for each direction, since a pump blocks in read.
    const int a = host_side->get();
    const int b = plugin_side->get();
    connections_.push_back(*std::move(host_side));
    connections_.push_back(*std::move(plugin_side));
    pumps_.emplace_back([a, b] { Pump(a, b); });
    pumps_.emplace_back([a, b] { Pump(b, a); });
  }
}

void CuttableLink::Pump(int from, int to) {
  char buffer[65536];
  for (;;) {
    // End of stream or a read error leaves the loop for the half-close at the end, which passes
    // the end on while the opposite direction can still carry data.
    ssize_t n = ::read(from, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n;) {
      // send may take only part: of 65536 bytes read, 40000 may go first and the other 25536 on
      // the next round. MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE
      // that would kill the test process.
      ssize_t written = ::send(to, buffer + done, n - done, MSG_NOSIGNAL);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      done += written;
    }
  }
  ::shutdown(to, SHUT_WR);
}

namespace {

// Shares the link with the test, which can therefore cut it while channels made here are in use.
class LinkedChannelFactory final : public pluginhost::ChannelFactory {
 public:
  LinkedChannelFactory(std::shared_ptr<CuttableLink> link,
                       std::unique_ptr<pluginhost::ChannelFactory> inner)
      : link_(std::move(link)), inner_(std::move(inner)) {}

  absl::StatusOr<std::shared_ptr<grpc::Channel>> NewChannel(
      const launch::HandshakeLine& handshake,
      const std::shared_ptr<grpc::ChannelCredentials>& credentials,
      const grpc::ChannelArguments& arguments) override {
    // The link must know its target before the inner factory runs, because a connection may arrive
    // as soon as the channel exists. Only the address in the handshake is replaced; its other
    // fields reach the inner factory unchanged.
    link_->Aim(handshake.address);
    launch::HandshakeLine through_link = handshake;
    through_link.address = link_->address();
    return inner_->NewChannel(through_link, credentials, arguments);
  }

 private:
  std::shared_ptr<CuttableLink> link_;
  std::unique_ptr<pluginhost::ChannelFactory> inner_;
};

}  // namespace

std::unique_ptr<pluginhost::ChannelFactory> ThroughLink(
    std::shared_ptr<CuttableLink> link, std::unique_ptr<pluginhost::ChannelFactory> inner) {
  return std::make_unique<LinkedChannelFactory>(std::move(link), std::move(inner));
}

// ---------------------------------------------------------------------------

namespace {

std::string ServerBin(absl::string_view program) {
  const char* pgbin = std::getenv("PGBIN");
  // A PGBIN that is set but empty counts as unset.
  return absl::StrCat(pgbin != nullptr && *pgbin != '\0' ? pgbin : "/usr/lib/postgresql/15/bin",
                      "/", program);
}

// Runs a command of the server's programs (as the `postgres` user under
// root); its output goes to `log`, which an error quotes.
absl::Status RunAsServerUser(const std::string& command, const std::string& log) {
  // PostgreSQL's programs refuse to run as root, hence runuser. The line goes to a shell as it is,
  // so arguments containing blanks must arrive already quoted. The redirection belongs to the
  // outer shell, so the log is opened with the test's own rights.
  std::string line = ::geteuid() == 0 ? "runuser -u postgres -- " + command : command;
  absl::StrAppend(&line, " >", log, " 2>&1");
  // This is the raw wait status, not the exit code: a program that exits with 1 shows up as 256 in
  // the message.
  int status = std::system(line.c_str());
  if (status != 0) {
    return errors::New(absl::StrCat(command, " failed (", status, "):\n", ReadFile(log)));
  }
  return absl::OkStatus();
}

// Hands `path` to the server's user when running as root.
absl::Status GiveToServerUser(const std::string& path) {
  if (::geteuid() != 0) return absl::OkStatus();
  const passwd* user = ::getpwnam("postgres");
  if (user == nullptr) return errors::New("no postgres user");
  if (::chown(path.c_str(), user->pw_uid, user->pw_gid) != 0) {
    return errors::FromErrno(errno, absl::StrCat("chown ", path));
  }
  return absl::OkStatus();
}

std::string RandomHex() {
  std::random_device random;
  // Three 32-bit values give 24 hex digits, a password that needs no quoting in a file or
  // connection string.
  return absl::StrFormat("%08x%08x%08x", random(), random(), random());
}

}  // namespace

absl::StatusOr<std::unique_ptr<PrivateServer>> PrivateServer::Start() {
  std::unique_ptr<PrivateServer> pg(new PrivateServer);
  const std::string dir = pg->dir_.path();
  const std::string password = RandomHex();
  // mkdtemp creates the directory for its owner alone; this widens it to 0755, so that other users
  // can enter and read but not write.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  absl::StatusOr<pluginframework::Certificate> certificate = pluginframework::GenerateCertificate();
  if (!certificate.ok()) return certificate.status();
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"pwfile", password},
                                   {"server.crt", certificate->certificate_pem},
                                   {"server.key", certificate->private_key_pem}}) {
    const std::string path = dir + "/" + name;
    if (absl::Status s = WriteFile(path, text); !s.ok()) return s;
    // The server rejects a private key that others may read, so the mode is narrowed to 0600 and
    // the file is then handed to the user the server runs as.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    if (absl::Status s = GiveToServerUser(path); !s.ok()) return s;
  }
  // The server's user must own the directory, since initdb creates the data directory inside it.
  if (absl::Status s = GiveToServerUser(dir); !s.ok()) return s;

  const std::string data = dir + "/data";
  if (absl::Status s = RunAsServerUser(
          absl::StrCat(ServerBin("initdb"), " -D ", data, " -U postgres --pwfile=", dir,
                       "/pwfile --auth=scram-sha-256 --encoding=UTF8 --locale=C.UTF-8 --no-sync"),
          dir + "/initdb.log");
      !s.ok()) {
    return s;
  }
  // Written only after initdb, which wants an empty data directory and creates both files itself.
  // Truncating them keeps their owner, so the server can still read them when the test runs as
  // root. Settings in postgresql.auto.conf are read last and win over postgresql.conf.
  absl::Status configured = WriteFile(data + "/pg_hba.conf",
                                      "local all all scram-sha-256\n"
                                      "hostssl all all 127.0.0.1/32 scram-sha-256\n"
                                      "host all all 127.0.0.1/32 scram-sha-256\n");
  if (configured.ok()) {
    configured = WriteFile(data + "/postgresql.auto.conf",
                           absl::StrCat("listen_addresses = '127.0.0.1'\n"
                                        "unix_socket_directories = '",
                                        dir,
                                        "'\n"
                                        "ssl = on\n"
                                        "ssl_cert_file = '",
                                        dir, "/server.crt'\nssl_key_file = '", dir,
                                        "/server.key'\n"
                                        "fsync = off\n"
                                        "synchronous_commit = off\n"
                                        "full_page_writes = off\n"
                                        "max_connections = 100\n"));
  }
  if (!configured.ok()) return configured;

  pg->server_ = {.host = "127.0.0.1", .superuser = "postgres", .superuser_password = password};
  // Another process may take the port between the probe and the server's
  // bind: try a few.
  absl::Status started = errors::New("no free port");
  // The initial error only gets the loop going. Any failed start is retried, not just a taken
  // port, and the error of the last attempt is the one returned.
  for (int attempt = 0; attempt < 5 && !started.ok(); ++attempt) {
    pg->server_.port = ClosedLoopbackPort();
    started = pg->Restart();
  }
  if (!started.ok()) return started;
  return pg;
}

PrivateServer::~PrivateServer() {
  // An immediate stop skips the final checkpoint, which costs nothing as the data is about to be
  // deleted. It has to happen here, before dir_ is destroyed and removes the files under the
  // server.
  if (running_) (void)PgCtl("stop -m immediate");
}

absl::Status PrivateServer::PgCtl(const std::string& arguments) {
  // -w makes pg_ctl wait until the server has really started or stopped, for at most 60 seconds,
  // so callers need no polling. The log is overwritten by each command.
  return RunAsServerUser(
      absl::StrCat(ServerBin("pg_ctl"), " -D ", dir_.path(), "/data -w -t 60 ", arguments),
      dir_.path() + "/pg_ctl.log");
}

absl::Status PrivateServer::Stop() {
  // A fast stop disconnects open sessions instead of waiting for them. If it fails, running_ stays
  // true and the destructor tries again.
  absl::Status stopped = PgCtl("stop -m fast");
  if (stopped.ok()) running_ = false;
  return stopped;
}

absl::Status PrivateServer::Restart() {
  // Only starts the server, so a running one must be stopped first. The port comes from server_ on
  // the command line, which brings the server back at the same address after Stop.
  absl::Status started =
      PgCtl(absl::StrCat("start -l ", dir_.path(), "/server.log -o '-p ", server_.port, "'"));
  if (started.ok()) running_ = true;
  return started;
}

absl::Status PrivateServer::Exec(absl::string_view database, absl::string_view sql) {
  tavrin::PGconnPtr conn(PQconnectdb(server_.SuperuserConfig(database).DSN().c_str()));
  if (conn == nullptr || PQstatus(conn.get()) != CONNECTION_OK) {
    return tavrin::ConnectionError(conn.get(), server_.superuser_password);
  }
  // Each call has its own connection, so session settings do not last between calls. The copy
  // supplies the terminating NUL that a string_view lacks. Several statements in one string run as
  // a single transaction unless they control it themselves, and only the last result is examined.
  tavrin::PGresultPtr result(PQexec(conn.get(), std::string(sql).c_str()));
  if (result == nullptr) return tavrin::ConnectionError(conn.get());
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK &&
      PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    return tavrin::ResultError(result.get());
  }
  return absl::OkStatus();
}

}  // namespace corvane::systemtest
