#include "tools/plugin-host/probe.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "internal/tavrin/address_text.h"
#include "internal/tavrin/pg_error.h"
#include "internal/tavrin/pq_handles.h"
#include "internal/tavrin/resolver.h"
#include "internal/tavrin/schema.h"
#include "internal/tavrin/scram_hash_limit.h"
#include "internal/tavrin/store.h"
#include "pkg/pluginframework/tls/openssl_handles.h"
#include "pkg/posix/thread.h"
#include "pkg/posix/unique_fd.h"
#include "pkg/posix/wait.h"
#include "tools/plugin-host/role_sql.h"

namespace corvane::tools::plugin_host {
namespace {

using posix::UniqueFd;
using tavrin::PGconnPtr;
using tavrin::PGresultPtr;

// libpq's rule: no host, or a directory, is the server's Unix socket.
bool IsLocalSocket(const std::string& host) { return host.empty() || host[0] == '/'; }

bool IsLoopback(const std::string& host) {
  return IsLocalSocket(host) || absl::AsciiStrToLower(host) == "localhost" ||
         tavrin::IsLoopbackAddress(host);
}

std::string Seconds(absl::Duration d) {
  return absl::FormatDuration(absl::Trunc(d, absl::Seconds(1)));
}

// A failed look counts as not interrupted: the next wait reports it.
bool Interrupted(int interrupt_fd) {
  pollfd p{interrupt_fd, POLLIN, 0};
  if (interrupt_fd < 0) return false;
  absl::StatusOr<posix::WaitResult> looked =
      posix::Wait(absl::MakeSpan(&p, 1), absl::InfinitePast());
  return looked.ok() && !looked->timed_out;
}

Finding InterruptedFinding() { return {kInterrupted, ""}; }

// Waits for `events` on `fd` until `deadline` or an interruption; false on
// either (Interrupted() tells which). A wait that failed is an error.
absl::StatusOr<bool> WaitFor(int fd, short events, absl::Time deadline, int interrupt_fd) {
  pollfd p{fd, events, 0};
  absl::StatusOr<posix::WaitResult> waited =
      posix::Wait(absl::MakeSpan(&p, 1), deadline, interrupt_fd);
  if (!waited.ok()) return waited.status();
  return !waited->woken && !waited->timed_out;
}

// What the check reports when it could not wait for the server.
Finding WaitFailed(const absl::Status& failure) {
  return {absl::StrCat("the check could not wait for the server: ", failure.message()),
          "Free some file descriptors or memory and run check again."};
}

// Looks `host` up on a thread of its own that the probe can leave behind:
// the machine's resolver may take longer than the time-out, and no signal
// ends getaddrinfo.
absl::StatusOr<std::vector<std::string>> LookUp(tavrin::Resolver& resolver, const std::string& host,
                                                absl::Duration timeout, int interrupt_fd) {
  struct Lookup {
    absl::Notification done;
    absl::StatusOr<std::vector<std::string>> addresses;
  };
  auto lookup = std::make_shared<Lookup>();
  if (absl::Status started = posix::StartDetached("name lookup",
                                                  [lookup, &resolver, host] {
                                                    lookup->addresses = resolver.Lookup(host);
                                                    lookup->done.Notify();
                                                  });
      !started.ok()) {
    return started;
  }
  const absl::Time deadline = absl::Now() + timeout;
  while (!lookup->done.WaitForNotificationWithTimeout(absl::Milliseconds(20))) {
    if (Interrupted(interrupt_fd)) return absl::CancelledError(kInterrupted);
    if (absl::Now() >= deadline) {
      return absl::DeadlineExceededError(absl::StrCat("no answer within ", Seconds(timeout)));
    }
  }
  return lookup->addresses;
}

// The TCP step: a connection to the first address that takes one.
std::optional<Finding> ConnectTcp(const ProbeSettings& s, const std::vector<std::string>& addresses,
                                  UniqueFd* fd, std::string* reached) {
  std::optional<Finding> last;
  for (const std::string& address : addresses) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (!tavrin::NumericSocketAddress(address, s.db.Port, &storage, &length)) continue;
    if (const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        storage.ss_family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr) &&
        v6->sin6_scope_id == 0) {
      // The kernel refuses it with a bare "Invalid argument".
      last = Finding{absl::StrFormat("%s:%d cannot be reached: a link-local address needs the "
                                     "interface it is on",
                                     s.db.Host, s.db.Port),
                     absl::StrCat("Name the interface after the address (--tavrin.host=", address,
                                  "%eth0 for interface eth0), or give a host name or a global "
                                  "address.")};
      continue;
    }
    UniqueFd socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
      const int err = errno;
      return Finding{absl::StrFormat("no socket for a connection to %s:%d: %s", s.db.Host,
                                     s.db.Port, std::strerror(err)),
                     err == EMFILE || err == ENFILE
                         ? "Free some file descriptors and run check again."
                         : "This machine cannot open connections of this address family (is "
                           "IPv6 turned off?): give --tavrin.host an address it can reach."};
    }
    int err = 0;
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        absl::StatusOr<bool> connected =
            WaitFor(socket.get(), POLLOUT, absl::Now() + s.timeout, s.interrupt_fd);
        if (!connected.ok()) return WaitFailed(connected.status());
        if (!*connected) {
          if (Interrupted(s.interrupt_fd)) return InterruptedFinding();
          last = Finding{absl::StrFormat("nothing answers at %s:%d (no answer within %s)",
                                         s.db.Host, s.db.Port, Seconds(s.timeout)),
                         "Check --tavrin.host and --tavrin.port, that the server is up, and that "
                         "no firewall between here and there drops the connection."};
          continue;
        }
        socklen_t size = sizeof(err);
        ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &err, &size);
      }
    }
    if (err == 0) {
      *fd = std::move(socket);
      *reached = address;
      return std::nullopt;
    }
    if (err == ECONNREFUSED) {
      last = Finding{
          absl::StrFormat("nothing listens on %s:%d (connection refused)", s.db.Host, s.db.Port),
          "Check that PostgreSQL runs there and listens on that address and port "
          "(listen_addresses and port in postgresql.conf), and that --tavrin.port is "
          "its port."};
    } else {
      last = Finding{
          absl::StrFormat("%s:%d cannot be reached: %s", s.db.Host, s.db.Port, std::strerror(err)),
          "Check --tavrin.host and the network route from this machine to it."};
    }
  }
  if (!last) {
    last = Finding{absl::StrCat("host name ", s.db.Host, " has no usable address"),
                   "Correct --tavrin.host."};
  }
  return last;
}

// Why the CA file cannot serve, in words, or nullopt when it can be read.
std::optional<std::string> CaFileProblem(const ProbeSettings& s) {
  if (s.ssl_root_cert.empty()) return "PGSSLROOTCERT is unset and there is no home directory";
  int err = 0;
  UniqueFd file(::open(s.ssl_root_cert.c_str(), O_RDONLY | O_CLOEXEC));
  char byte;
  if (!file.valid() || ::read(file.get(), &byte, 1) < 0) err = errno;
  if (err == 0) return std::nullopt;
  if (!s.ssl_root_cert_named && err == ENOENT) {
    return absl::StrCat("there is none (PGSSLROOTCERT is unset and ", s.ssl_root_cert,
                        " is missing)");
  }
  return absl::StrCat(s.ssl_root_cert_named ? "PGSSLROOTCERT names " : "", s.ssl_root_cert,
                      s.ssl_root_cert_named ? ", which" : "", " cannot be read (",
                      std::strerror(err), ")");
}

// The verifying sslmodes: the server's certificate against the CA file and,
// for verify-full, against the host name, over the socket that has just been
// told 'S'.
std::optional<Finding> VerifyServer(const ProbeSettings& s, int fd) {
  const std::string fix_ca = absl::StrCat(
      "Put the certificate of the CA that signed the server's certificate in "
      "~/.postgresql/root.crt of the user that runs the media server (or point PGSSLROOTCERT at "
      "it), readable by that user, and run check as that user; keep --tavrin.sslmode=",
      s.db.SSLMode, ".");
  if (std::optional<std::string> unreadable = CaFileProblem(s)) {
    return Finding{absl::StrCat("sslmode ", s.db.SSLMode,
                                " needs a CA certificate to verify the server, and ", *unreadable),
                   fix_ca};
  }
  pluginframework::SSLContextPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (ctx == nullptr) return std::nullopt;
  if (SSL_CTX_load_verify_locations(ctx.get(), s.ssl_root_cert.c_str(), nullptr) != 1) {
    ERR_clear_error();
    return Finding{absl::StrCat("the CA certificate file ", s.ssl_root_cert, " cannot be read"),
                   fix_ca};
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);  // judged below
  pluginframework::SSLPtr ssl(SSL_new(ctx.get()));
  if (ssl == nullptr || SSL_set_fd(ssl.get(), fd) != 1) return std::nullopt;
  if (!tavrin::IsNumericAddress(s.db.Host)) SSL_set_tlsext_host_name(ssl.get(), s.db.Host.c_str());
  const absl::Time deadline = absl::Now() + s.timeout;
  for (;;) {
    int r = SSL_connect(ssl.get());
    if (r == 1) break;
    int e = SSL_get_error(ssl.get(), r);
    ERR_clear_error();
    absl::StatusOr<bool> ready = false;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      ready = WaitFor(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, s.interrupt_fd);
    }
    if (!ready.ok()) return WaitFailed(ready.status());
    if (!*ready) {
      if (Interrupted(s.interrupt_fd)) return InterruptedFinding();
      return Finding{absl::StrFormat("the TLS handshake with %s:%d failed", s.db.Host, s.db.Port),
                     "Check the server's TLS settings (ssl_cert_file, ssl_min_protocol_version) "
                     "in postgresql.conf and its log."};
    }
  }
  const long verified = SSL_get_verify_result(ssl.get());
  if (verified != X509_V_OK) {
    return Finding{absl::StrFormat("the server's certificate does not verify against the CA in %s "
                                   "(%s)",
                                   s.ssl_root_cert, X509_verify_cert_error_string(verified)),
                   fix_ca};
  }
  if (s.db.SSLMode != "verify-full") return std::nullopt;
  pluginframework::X509Ptr peer(SSL_get1_peer_certificate(ssl.get()));
  if (peer == nullptr) return std::nullopt;
  const int matches =
      tavrin::IsNumericAddress(s.db.Host)
          ? X509_check_ip_asc(peer.get(), s.db.Host.c_str(), 0)
          : X509_check_host(peer.get(), s.db.Host.data(), s.db.Host.size(), 0, nullptr);
  if (matches != 1) {
    // An address with its interface (fe80::1%eth0) has no form in a
    // certificate: its subjectAltName holds the address alone.
    const bool zoned = absl::StrContains(s.db.Host, '%');
    return Finding{absl::StrCat("the server's certificate is valid but does not name ", s.db.Host,
                                " (sslmode verify-full checks the name)"),
                   zoned ? absl::StrCat("Set --tavrin.host to a host name the certificate holds "
                                        "(no certificate can name an address with an interface "
                                        "such as ",
                                        s.db.Host, ").")
                         : absl::StrCat("Set --tavrin.host to a name the certificate holds, or "
                                        "have the server's certificate issued for ",
                                        s.db.Host, " (subjectAltName).")};
  }
  return std::nullopt;
}

// The TLS step: asks the server whether it speaks TLS, as libpq does first,
// and judges the answer against the sslmode. Sets `offers_tls`.
std::optional<Finding> ProbeTls(const ProbeSettings& s, UniqueFd fd, bool* offers_tls) {
  // SSLRequest: length 8, code 1234.5679.
  const unsigned char request[8] = {0, 0, 0, 8, 0x04, 0xd2, 0x16, 0x2f};
  const absl::Time deadline = absl::Now() + s.timeout;
  const Finding silent{
      absl::StrFormat("%s:%d takes connections but does not answer as PostgreSQL (nothing within "
                      "%s)",
                      s.db.Host, s.db.Port, Seconds(s.timeout)),
      "Check that --tavrin.port is the PostgreSQL server's port and that the server is not "
      "overloaded or stopped."};
  absl::StatusOr<bool> ready = WaitFor(fd.get(), POLLOUT, deadline, s.interrupt_fd);
  if (ready.ok() && *ready) {
    ready = ::send(fd.get(), request, sizeof(request), MSG_NOSIGNAL) == sizeof(request);
    if (*ready) ready = WaitFor(fd.get(), POLLIN, deadline, s.interrupt_fd);
  }
  if (!ready.ok()) return WaitFailed(ready.status());
  if (!*ready) return Interrupted(s.interrupt_fd) ? InterruptedFinding() : silent;
  char answer = 0;
  if (::recv(fd.get(), &answer, 1, 0) != 1) return silent;
  if (answer != 'S' && answer != 'N') {
    return Finding{
        absl::StrFormat("%s:%d does not speak PostgreSQL's protocol", s.db.Host, s.db.Port),
        "Check that --tavrin.port is the PostgreSQL server's port."};
  }
  *offers_tls = answer == 'S';
  const bool wants_tls =
      s.db.SSLMode == "require" || s.db.SSLMode == "verify-ca" || s.db.SSLMode == "verify-full";
  if (wants_tls && !*offers_tls) {
    return Finding{absl::StrCat("the server does not offer TLS, while sslmode is ", s.db.SSLMode),
                   "Turn TLS on in the server (ssl = on with ssl_cert_file and ssl_key_file in "
                   "postgresql.conf) and keep the sslmode; --tavrin.sslmode=disable only where "
                   "nobody else can read the network."};
  }
  if (*offers_tls && (s.db.SSLMode == "verify-ca" || s.db.SSLMode == "verify-full")) {
    return VerifyServer(s, fd.get());
  }
  return std::nullopt;
}

// One login of the probe, to `database` with `sslmode` (the settings' own
// unless given otherwise).
struct Login {
  PGconnPtr conn;                  // open when the server let the role in
  absl::Status refusal;            // else why not, with the SQLSTATE as typed cause
  std::optional<Finding> stopped;  // the login ran out of time, was interrupted or cut
  // The refusal came from the method of a pg_hba.conf line that matched
  // (peer, reject, ...) rather than from no line matching. Both carry SQLSTATE
  // 28000 and localised words; the server's source function, which verbose
  // errors carry untranslated, tells them apart.
  bool method_refused = false;
};

Login LogIn(const ProbeSettings& s, const std::string& hostaddr, const std::string& database,
            const std::string& sslmode) {
  const bool local_socket = IsLocalSocket(s.db.Host);
  const std::string port = absl::StrCat(s.db.Port);
  const std::string timeout = absl::StrCat(std::max<int64_t>(2, absl::ToInt64Seconds(s.timeout)));
  // The role's own statement_timeout stays in force, so that the probe sees
  // what the plug-in meets; the probe bounds its statements itself.
  const char* options = "-c default_transaction_read_only=on";
  const std::string timeout_ms = absl::StrCat(absl::ToInt64Milliseconds(s.timeout));
  std::vector<const char*> keywords = {"host",
                                       "port",
                                       "dbname",
                                       "user",
                                       "password",
                                       "sslmode",
                                       "connect_timeout",
                                       "options",
                                       "client_encoding",
                                       "application_name",
                                       "tcp_user_timeout",
                                       "keepalives_idle",
                                       "keepalives_interval",
                                       "keepalives_count"};
  std::vector<const char*> values = {s.db.Host.c_str(),
                                     port.c_str(),
                                     database.c_str(),
                                     s.db.User.c_str(),
                                     s.db.Password.c_str(),
                                     sslmode.c_str(),
                                     timeout.c_str(),
                                     options,
                                     "UTF8",
                                     "corvane-plugin-host check",
                                     timeout_ms.c_str(),
                                     timeout.c_str(),
                                     "1",
                                     "3"};
  if (!local_socket) {
    keywords.push_back("hostaddr");
    values.push_back(hostaddr.c_str());
  }
  if (!s.ssl_root_cert.empty() && !CaFileProblem(s)) {
    keywords.push_back("sslrootcert");
    values.push_back(s.ssl_root_cert.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  Login login;
  PGconnPtr conn(PQconnectStartParams(keywords.data(), values.data(), /*expand_dbname=*/0));
  if (conn == nullptr) {
    login.refusal = absl::ResourceExhaustedError("out of memory");
    return login;
  }
  // Notices would go to standard error; the probe reports findings alone.
  PQsetNoticeReceiver(
      conn.get(), [](void*, const PGresult*) {}, nullptr);
  PQsetErrorVerbosity(conn.get(), PQERRORS_VERBOSE);
  // Polled under the time-out, as connect_timeout does not cover every wait,
  // and the password's hashing stopped with it.
  const absl::Time deadline = absl::Now() + 2 * s.timeout;
  const Finding too_slow{absl::StrFormat("the server at %s:%d does not finish the login within %s",
                                         s.db.Host, s.db.Port, Seconds(2 * s.timeout)),
                         "Check the server's load and log, and try again."};
  const tavrin::ScramHashLimit limit(
      [&] { return absl::Now() >= deadline || Interrupted(s.interrupt_fd); });
  PostgresPollingStatusType state =
      PQstatus(conn.get()) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
    absl::StatusOr<bool> ready =
        WaitFor(PQsocket(conn.get()), state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline,
                s.interrupt_fd);
    if (!ready.ok()) {
      login.stopped = WaitFailed(ready.status());
      return login;
    }
    if (!*ready) {
      login.stopped = Interrupted(s.interrupt_fd) ? InterruptedFinding() : too_slow;
      return login;
    }
    state = PQconnectPoll(conn.get());
  }
  switch (limit.cut()) {
    case tavrin::ScramHashLimit::Cut::kNone:
      break;
    case tavrin::ScramHashLimit::Cut::kStopped:
      login.stopped = Interrupted(s.interrupt_fd) ? InterruptedFinding() : too_slow;
      return login;
    case tavrin::ScramHashLimit::Cut::kTooMany:
      login.stopped =
          Finding{std::string(tavrin::TooManyScramIterations().message()),
                  "Lower scram_iterations in postgresql.conf to a sane value (the default "
                  "is 4096), reload the server and set the role's password again with "
                  "ALTER ROLE ... PASSWORD."};
      return login;
  }
  if (state == PGRES_POLLING_FAILED) {
    login.refusal = tavrin::ConnectionError(conn.get(), s.db.Password);
    login.method_refused = absl::StrContains(PQerrorMessage(conn.get()), " auth_failed, ");
  } else {
    login.conn = std::move(conn);
  }
  return login;
}

// A session's statements, each bounded by the time-out: one value read at a
// time, the last error kept.
class Session {
 public:
  Session(const ProbeSettings& s, PGconn* conn) : s_(s), conn_(conn) {}

  // The first column of the first row (nullopt inside for none or NULL), or
  // nullopt on an error, which last_error() then holds; the probe takes
  // that as nothing found (the plug-in's own verdict stands), unless the
  // server cut the statement short.
  std::optional<std::optional<std::string>> Value(absl::string_view sql,
                                                  const std::vector<std::string>& params) {
    if (!last_error_.ok()) return std::nullopt;  // the connection may be busy or gone
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    const std::string text(sql);
    if (PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr,
                          values.data(), nullptr, nullptr, 0) != 1) {
      last_error_ = tavrin::ConnectionError(conn_, s_.db.Password);
      return std::nullopt;
    }
    const absl::Time deadline = absl::Now() + s_.timeout;
    PGresultPtr first;
    for (;;) {
      while (PQisBusy(conn_) == 1) {
        absl::StatusOr<bool> ready = WaitFor(PQsocket(conn_), POLLIN, deadline, s_.interrupt_fd);
        if (!ready.ok()) {
          last_error_ = ready.status();
          return std::nullopt;
        }
        if (!*ready) {
          last_error_ = absl::DeadlineExceededError("the statement did not end in time");
          return std::nullopt;
        }
        if (PQconsumeInput(conn_) != 1) break;
      }
      PGresultPtr result(PQgetResult(conn_));
      if (result == nullptr) break;
      if (first == nullptr) first = std::move(result);
    }
    if (first == nullptr) {
      last_error_ = tavrin::ConnectionError(conn_, s_.db.Password);
      return std::nullopt;
    }
    if (PQresultStatus(first.get()) != PGRES_TUPLES_OK) {
      last_error_ = tavrin::ResultError(first.get());
      return std::nullopt;
    }
    if (PQntuples(first.get()) == 0 || PQgetisnull(first.get(), 0, 0)) {
      return std::optional<std::string>();
    }
    return std::optional<std::string>(PQgetvalue(first.get(), 0, 0));
  }

  const absl::Status& last_error() const { return last_error_; }

 private:
  const ProbeSettings& s_;
  PGconn* const conn_;
  absl::Status last_error_;
};

// The server-side limits that end a statement or a session, by the SQLSTATE
// that they end it with.
struct ServerLimit {
  const char* sqlstate;
  const char* setting;
  const char* what;  // what it ended
};
constexpr ServerLimit kServerLimits[] = {
    {"57014", "statement_timeout", "cancelled the listing's statement"},
    {"25P03", "idle_in_transaction_session_timeout", "ended the session inside a transaction"},
    {"57P05", "idle_session_timeout", "ended the idle session"},
};

// Where a setting's value comes from, by pg_settings.source, in words.
std::string SettingSource(const ProbeSettings& s, absl::string_view source) {
  if (source == "user") return absl::StrCat("set on role ", s.db.User);
  if (source == "database user") {
    return absl::StrCat("set on role ", s.db.User, " in database ", s.db.Database);
  }
  if (source == "database") return absl::StrCat("set on database ", s.db.Database);
  if (source == "global") return "set on every role (ALTER ROLE ALL)";
  if (source == "configuration file") {
    return "set in the server's configuration (postgresql.conf or postgresql.auto.conf)";
  }
  return absl::StrCat("set by the server (", source, ")");
}

// A finding for a statement or session that a server limit ended, or
// nullopt when `error` is none of those. The setting is read on a login of
// its own, as the session it ended may be gone.
std::optional<Finding> CutShortFinding(const ProbeSettings& s, const std::string& hostaddr,
                                       const absl::Status& error) {
  const std::optional<std::string> state = tavrin::SqlState(error);
  const ServerLimit* limit = nullptr;
  for (const ServerLimit& l : kServerLimits) {
    if (state == l.sqlstate) limit = &l;
  }
  if (limit == nullptr) return std::nullopt;
  std::string value = "?", where = "set by the server";
  std::string source;  // pg_settings.source; empty when it could not be read
  if (Login login = LogIn(s, hostaddr, s.db.Database, s.db.SSLMode); login.conn != nullptr) {
    Session session(s, login.conn.get());
    if (auto v = session.Value("SELECT current_setting($1)", {limit->setting}); v && *v) {
      value = **v;
    }
    if (auto v = session.Value("SELECT source FROM pg_catalog.pg_settings WHERE name = $1",
                               {limit->setting});
        v && *v) {
      source = **v;
      where = SettingSource(s, source);
    }
  }
  const std::string role = QuoteIdentifier(s.db.User);
  const std::string fix =
      source == "user" ? absl::StrCat("ALTER ROLE ", role, " RESET ", limit->setting, ";")
      : source == "database user"
          ? absl::StrCat("ALTER ROLE ", role, " IN DATABASE ", QuoteIdentifier(s.db.Database),
                         " RESET ", limit->setting, ";")
          : absl::StrCat("ALTER ROLE ", role, " SET ", limit->setting, " = 0;");
  return Finding{
      absl::StrCat("the server ", limit->what, ": ", limit->setting, " is ", value, ", ", where,
                   ", so the listing stops part-way"),
      absl::StrCat("As a superuser run: ", fix,
                   " (the plug-in bounds its own statements, so this role needs no such limit), "
                   "or set it above what a page of the listing takes; then run again.")};
}

// The plug-in's default database: a role that the settings send to a
// database it cannot reach may well reach that one.
constexpr char kTrackerDatabase[] = "tavrin";

// Edits (insertions, deletions, substitutions) that make `a` into `b`.
size_t EditDistance(absl::string_view a, absl::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1 : 0)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// The settings name a database the server does not have; `nearest`, when
// not empty, is the server's database whose name is nearest to it.
Finding MissingDatabaseFinding(const ProbeSettings& s, const std::string& nearest) {
  return {absl::StrFormat(
              "database %s does not exist on %s:%d%s", s.db.Database, s.db.Host, s.db.Port,
              nearest.empty() ? "" : absl::StrCat(" (the nearest name there is ", nearest, ")")),
          absl::StrCat("Correct --tavrin.database",
                       nearest.empty() ? "" : absl::StrCat(" (--tavrin.database=", nearest, "?)"),
                       "; psql -l lists the server's databases.")};
}

constexpr char kDatabasesSql[] = R"(
  SELECT string_agg(datname, E'\n' ORDER BY datname) FROM pg_catalog.pg_database
  WHERE datallowconn AND NOT datistemplate)";

// A refusal by pg_hba.conf (28000), which comes before the server looks at
// the database: told apart from a database that does not exist, and from a
// server that takes the connection only over TLS, by further logins.
Finding PgHbaFinding(const ProbeSettings& s, const std::string& hostaddr, bool offers_tls,
                     const absl::Status& refusal) {
  if (s.db.SSLMode == "disable" && offers_tls) {
    Login over_tls = LogIn(s, hostaddr, s.db.Database, "require");
    if (over_tls.stopped && over_tls.stopped->cause == kInterrupted) return *over_tls.stopped;
    if (!over_tls.stopped && tavrin::SqlState(over_tls.refusal) != "28000") {
      return {"the server takes this connection only over TLS, while sslmode is disable",
              "Set --tavrin.sslmode=verify-full and put the CA that signed the server's "
              "certificate in ~/.postgresql/root.crt (or PGSSLROOTCERT)."};
    }
  }
  const bool local_socket = IsLocalSocket(s.db.Host);
  // A hostssl line admits no connection without TLS, so with sslmode
  // disable the line alone would only trade one refusal for another.
  const std::string add_line =
      local_socket
          ? absl::StrCat("add a line for local connections of role ", s.db.User, " to database ",
                         s.db.Database, " to pg_hba.conf (local ", s.db.Database, " ", s.db.User,
                         " scram-sha-256) and reload the server (SELECT pg_reload_conf();)")
          : absl::StrCat("add a line for this machine's address, database ", s.db.Database,
                         " and role ", s.db.User, " to pg_hba.conf (hostssl ", s.db.Database, " ",
                         s.db.User,
                         " ADDRESS scram-sha-256) and reload the server (SELECT "
                         "pg_reload_conf();)",
                         s.db.SSLMode == "disable"
                             ? ", and use --tavrin.sslmode=verify-full, as that line admits only "
                               "connections over TLS"
                             : "");
  std::vector<std::string> others;
  for (const std::string& name : {std::string(kTrackerDatabase), s.db.User, std::string("postgres"),
                                  std::string("template1")}) {
    if (name != s.db.Database && std::find(others.begin(), others.end(), name) == others.end()) {
      others.push_back(name);
    }
  }
  for (const std::string& other : others) {
    Login login = LogIn(s, hostaddr, other, s.db.SSLMode);
    if (login.stopped && login.stopped->cause == kInterrupted) return *login.stopped;
    if (login.conn == nullptr) continue;
    Session session(s, login.conn.get());
    auto names = session.Value(kDatabasesSql, {});
    if (!names || !names->has_value()) continue;
    std::vector<std::string> databases = absl::StrSplit(**names, '\n');
    if (std::find(databases.begin(), databases.end(), s.db.Database) != databases.end()) {
      return {absl::StrCat("the server's pg_hba.conf admits no connection of role ", s.db.User,
                           " to database ", s.db.Database,
                           " from this machine (it admits the role to database ", other, ")"),
              absl::StrCat("As the server's administrator, ", add_line, ".")};
    }
    // Only a near name is a likely typing mistake; a far one would send the
    // administrator to the wrong database.
    std::string nearest;
    size_t nearest_distance = std::max<size_t>(2, s.db.Database.size() / 3) + 1;
    for (const std::string& name : databases) {
      if (const size_t d = EditDistance(s.db.Database, name); d < nearest_distance) {
        nearest = name;
        nearest_distance = d;
      }
    }
    return MissingDatabaseFinding(s, nearest);
  }
  // The role may log in nowhere else, so nothing tells the two apart.
  absl::string_view said = refusal.message();
  // libpq's "connection to server at ... failed: " before the server's words.
  if (const size_t failed = said.find(" failed: ");
      absl::StartsWith(said, "connection to server ") && failed != absl::string_view::npos) {
    said.remove_prefix(failed + 9);
  }
  // Nor does anything tell a misspelt role from a missing line: a line that
  // names the role admits no other name, and the probe knows no other role.
  return {absl::StrCat("the server refused role ", s.db.User, " before it looked at database ",
                       s.db.Database, ": either role ", s.db.User,
                       " does not exist (a mistyped name matches no pg_hba.conf line that "
                       "names the role), or database ",
                       s.db.Database,
                       " does not exist, or pg_hba.conf admits no connection of the role to it "
                       "from this machine (the role may log in to none of ",
                       absl::StrJoin(others, ", "),
                       " either, which would tell which; the server said: ",
                       absl::StripAsciiWhitespace(said), ")"),
          absl::StrCat("Check the role's name with \\du and the database's with psql -l (as the "
                       "database owner) and correct --tavrin.user or --tavrin.database; if both "
                       "are right, ",
                       add_line, ".")};
}

// A local socket's line that matched and refused: on Debian the stock
// local all all peer line, for any OS user but the role's namesake.
Finding MethodRefusedFinding(const ProbeSettings& s) {
  return {absl::StrCat("a pg_hba.conf line for local connections matched role ", s.db.User,
                       " and its method refused the login: peer authentication, which admits "
                       "only an operating system user of the role's own name, or a reject line"),
          absl::StrCat("The plug-in logs in with the role's password: put a line for it before "
                       "the local all all peer line in pg_hba.conf (local ",
                       s.db.Database, " ", s.db.User,
                       " scram-sha-256) and reload the server (SELECT pg_reload_conf();), or "
                       "connect over TCP (--tavrin.host=127.0.0.1 with a hostssl line).")};
}

// The login step's refusal, by SQLSTATE.
Finding LoginFinding(const ProbeSettings& s, const std::string& hostaddr, bool offers_tls,
                     const absl::Status& error, bool method_refused) {
  const std::string role = QuoteIdentifier(s.db.User), database = QuoteIdentifier(s.db.Database);
  const std::string state = tavrin::SqlState(error).value_or("");
  if (state == "28P01") {
    return {
        absl::StrCat("the server refused role ", s.db.User,
                     ": the role does not exist or the password is wrong (the server does not "
                     "tell which)"),
        absl::StrCat(
            "As the database owner, check that role ", s.db.User,
            " exists (\\du in psql) and set its password with ALTER ROLE ", role,
            " PASSWORD '...'; then give that password here (corvane-plugin-host setup-sql prints "
            "the SQL that creates the role with all it needs).")};
  }
  const bool local_socket = IsLocalSocket(s.db.Host);
  if (state == "28000" && local_socket && method_refused) return MethodRefusedFinding(s);
  if (state == "28000") return PgHbaFinding(s, hostaddr, offers_tls, error);
  if (state == "3D000") return MissingDatabaseFinding(s, "");
  if (state == "42501") {
    return {absl::StrCat("role ", s.db.User, " may not connect to database ", s.db.Database,
                         " (no CONNECT privilege)"),
            absl::StrCat("As the database owner run: GRANT CONNECT ON DATABASE ", database, " TO ",
                         role,
                         "; for a role set up from nothing, apply instead what "
                         "corvane-plugin-host setup-sql prints, which grants all the plug-in needs "
                         "at once")};
  }
  if (state == "53300") {
    return {"the server has no connection slot left (too many connections)",
            "Try again later, or raise max_connections on the server."};
  }
  if (state == "57P03") {
    return {"the server is starting up or shutting down", "Try again in a minute."};
  }
  // Without an SQLSTATE libpq's text, password removed.
  return {absl::StrCat("the connection failed: ", absl::StripAsciiWhitespace(error.message())),
          "Check the settings against the server; psql with the same settings shows the same."};
}

// A server that let the role in without asking for its password: any
// password opens the database, so the plug-in refuses to rest a profile on it.
Finding PasswordNotCheckedFinding(const ProbeSettings& s) {
  return {
      absl::StrCat("the server let role ", s.db.User,
                   " in without asking for its password (pg_hba.conf admits this connection with "
                   "trust, or peer or ident on a local socket): any password would do, so every "
                   "profile of the media server naming this role could read the history of every "
                   "Tavrin user; the plug-in refuses such a login"),
      absl::StrCat("In pg_hba.conf give the line that admits this connection the method "
                   "scram-sha-256 (hostssl ",
                   s.db.Database, " ", s.db.User,
                   " ADDRESS scram-sha-256), set the role's password (\\password ",
                   QuoteIdentifier(s.db.User),
                   " in psql) and reload the server (SELECT pg_reload_conf();).")};
}

constexpr char kSchemaUsageSql[] = "SELECT has_schema_privilege('public', 'USAGE')";
constexpr char kTableSql[] = R"(
  SELECT true
  FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
  WHERE n.nspname = 'public' AND c.relname = $1 AND c.relkind IN ('r', 'p', 'v', 'm', 'f'))";
// By catalog rather than by name, which needs USAGE on the schema.
constexpr char kColumnSql[] = R"(
  SELECT has_column_privilege(c.oid, a.attnum, 'SELECT')
  FROM pg_catalog.pg_class c
  JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
  JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid
  WHERE n.nspname = 'public' AND c.relname = $1 AND a.attname = $2
    AND a.attnum > 0 AND NOT a.attisdropped)";

// The schema and privilege step: every table and column missing, else every
// privilege missing, so that one run names all there is to fix.
std::optional<Finding> ProbeSchema(const ProbeSettings& s, Session& session) {
  auto usage = session.Value(kSchemaUsageSql, {});
  if (!usage) return std::nullopt;
  std::vector<std::string> missing;  // "public.t" or "public.t.c"
  std::vector<std::string> lacking;  // privileges, in words
  std::vector<std::string> grants;   // the statements that give them
  if (*usage == "f") {
    lacking.push_back("USAGE on schema public");
    grants.push_back(
        absl::StrCat("GRANT USAGE ON SCHEMA public TO ", QuoteIdentifier(s.db.User), ";"));
  }
  for (const TableColumns& required : RequiredTables()) {
    const std::string table(required.table);
    auto exists = session.Value(kTableSql, {table});
    if (!exists) return std::nullopt;
    if (!exists->has_value()) {
      missing.push_back(absl::StrCat("table public.", table));
      continue;
    }
    TableColumns unreadable{required.table, {}};
    for (absl::string_view column : required.columns) {
      auto readable = session.Value(kColumnSql, {table, std::string(column)});
      if (!readable) return std::nullopt;
      if (!readable->has_value()) {
        missing.push_back(absl::StrCat("column public.", table, ".", column));
      } else if (**readable != "t") {
        unreadable.columns.push_back(column);
      }
    }
    if (!unreadable.columns.empty()) {
      lacking.push_back(absl::StrCat("SELECT on public.", table, " (",
                                     absl::StrJoin(unreadable.columns, ", "), ")"));
      grants.push_back(GrantSelect(unreadable, s.db.User));
    }
  }
  if (!missing.empty()) {
    return Finding{absl::StrCat(absl::StrJoin(missing, ", "), missing.size() == 1 ? " is" : " are",
                                " missing from database ", s.db.Database),
                   "Check --tavrin.database: it must be Tavrin's database, of a Tavrin version "
                   "the plug-in supports (with the tables app_item, app_movie, app_season and "
                   "app_episode)."};
  }
  if (lacking.empty()) return std::nullopt;
  // Columns the role may not read look missing to it, which is why the
  // plug-in can only call the schema incompatible.
  return Finding{absl::StrCat("role ", s.db.User, " lacks privileges the plug-in needs: ",
                              absl::StrJoin(lacking, "; ")),
                 absl::StrCat("As the database owner run: ", absl::StrJoin(grants, " "),
                              " (or apply what corvane-plugin-host setup-sql prints, the role's "
                              "whole set-up)")};
}

constexpr char kUserHasMediaSql[] = R"(
  SELECT EXISTS (SELECT 1 FROM public.app_movie WHERE user_id = $1::bigint)
      OR EXISTS (SELECT 1 FROM public.app_season WHERE user_id = $1::bigint))";
// Run only where the role may read app_user.id, which the plug-in itself
// never reads: a statement that names a table the role may not read fails
// as a whole, whatever guards it.
constexpr char kUserExistsSql[] =
    "SELECT EXISTS (SELECT 1 FROM public.app_user WHERE id = $1::bigint)";
// Users with tracked media, the most tracked first.
constexpr char kUsersWithMediaSql[] = R"(
  SELECT string_agg(user_id || ' (' || n || ')', ', ' ORDER BY n DESC, user_id)
  FROM (SELECT user_id, count(*) AS n
        FROM (SELECT user_id FROM public.app_movie
              UNION ALL SELECT user_id FROM public.app_season) AS tracked
        GROUP BY user_id ORDER BY n DESC, user_id LIMIT 5) AS top)";

std::optional<Finding> ProbeUser(const ProbeSettings& s, Session& session) {
  const std::string id = absl::StrCat(s.db.UserID);
  auto has_media = session.Value(kUserHasMediaSql, {id});
  if (!has_media || *has_media != "f") return std::nullopt;
  // The listing first: it reads only what the plug-in reads, so no failure
  // of the optional question after it can take it away.
  auto users = session.Value(kUsersWithMediaSql, {});
  const absl::Status listing_error = session.last_error();
  std::optional<std::optional<std::string>> exists;
  auto readable = session.Value(kColumnSql, {"app_user", "id"});
  if (readable && *readable == "t") exists = session.Value(kUserExistsSql, {id});
  Finding finding;
  if (exists && *exists == "f") {
    finding.cause = absl::StrCat("Tavrin user ", id, " does not exist");
  } else if (exists && *exists == "t") {
    finding.cause = absl::StrCat("Tavrin user ", id, " has no tracked movies or shows");
  } else {
    finding.cause =
        absl::StrCat("Tavrin user ", id, " has no tracked movies or shows, or does not exist (",
                     readable && *readable != "t"
                         ? absl::StrCat("role ", s.db.User,
                                        " may not read Tavrin's users, which would tell which")
                         : std::string("Tavrin's users could not be read, which would tell which"),
                     ")");
  }
  if (users && users->has_value()) {
    finding.advice = absl::StrCat(
        "Set --tavrin.user_id to the user whose history to import; users with tracked media "
        "(tracked entries): ",
        **users, ".");
  } else if (users) {
    finding.advice = absl::StrCat("No Tavrin user in database ", s.db.Database,
                                  " has tracked media yet: track something in Tavrin first.");
  } else {
    // A failed statement says nothing about who has tracked media.
    finding.advice = absl::StrCat(
        "Set --tavrin.user_id to the user whose history to import (the users with tracked "
        "media could not be listed: ",
        absl::StripAsciiWhitespace(listing_error.message()), ").");
  }
  return finding;
}

}  // namespace

void SetSslRootCert(const char* pgsslrootcert, const char* home, ProbeSettings* settings) {
  settings->ssl_root_cert_named = pgsslrootcert != nullptr && *pgsslrootcert != '\0';
  if (settings->ssl_root_cert_named) {
    settings->ssl_root_cert = pgsslrootcert;
  } else if (home != nullptr && *home != '\0') {
    settings->ssl_root_cert = absl::StrCat(home, "/.postgresql/root.crt");
  } else {
    settings->ssl_root_cert.clear();
  }
}

std::optional<Finding> ProbeDatabase(const ProbeSettings& s, tavrin::Resolver& resolver) {
  const bool local_socket = IsLocalSocket(s.db.Host);
  std::string hostaddr;
  bool offers_tls = false;
  if (!local_socket) {
    std::vector<std::string> addresses;
    if (tavrin::IsNumericAddress(s.db.Host)) {
      addresses = {s.db.Host};
    } else {
      absl::StatusOr<std::vector<std::string>> resolved =
          LookUp(resolver, s.db.Host, s.timeout, s.interrupt_fd);
      if (absl::IsCancelled(resolved.status())) return InterruptedFinding();
      if (!resolved.ok()) {
        return Finding{absl::StrCat("host name ", s.db.Host, " does not resolve (",
                                    resolved.status().message(), ")"),
                       "Correct --tavrin.host, or make the name known to this machine (DNS or "
                       "/etc/hosts)."};
      }
      addresses = *std::move(resolved);
    }
    UniqueFd fd;
    if (auto finding = ConnectTcp(s, addresses, &fd, &hostaddr)) return finding;
    if (auto finding = ProbeTls(s, std::move(fd), &offers_tls)) return finding;
  }

  Login login = LogIn(s, hostaddr, s.db.Database, s.db.SSLMode);
  if (login.stopped) return login.stopped;
  if (login.conn == nullptr) {
    return LoginFinding(s, hostaddr, offers_tls, login.refusal, login.method_refused);
  }
  if (PQconnectionUsedPassword(login.conn.get()) != 1) return PasswordNotCheckedFinding(s);
  Session session(s, login.conn.get());
  if (auto finding = ProbeSchema(s, session)) return finding;
  if (auto finding = ProbeUser(s, session)) return finding;
  // One page of the listing, as the plug-in reads it: a server limit that
  // ends it shows here.
  session.Value(tavrin::Store::WatchedPageStatement(),
                {absl::StrCat(s.db.UserID),
                 absl::FormatTime(absl::RFC3339_full, absl::Now(), absl::UTCTimeZone()), "",
                 absl::StrCat(tavrin::kMaxPageLimit)});
  if (Interrupted(s.interrupt_fd)) return InterruptedFinding();
  return CutShortFinding(s, hostaddr, session.last_error());
}

// Looks at the two settings alone. A loopback host gives no warning whatever the mode; for
// db.example, disable warns of plain text and require of an unverified server, and other modes
// give nothing.
std::optional<Finding> TransportWarning(const std::string& host, const std::string& sslmode) {
  if (IsLoopback(host) || (sslmode != "disable" && sslmode != "require")) return std::nullopt;
  const std::string advice =
      "Move to --tavrin.sslmode=verify-full: put the CA certificate that signed the server's "
      "certificate in ~/.postgresql/root.crt of the user that runs the media server (or point "
      "PGSSLROOTCERT at it), and use a host name that the certificate holds.";
  if (sslmode == "disable") {
    return Finding{absl::StrCat("sslmode is disable: the password and the watch history travel "
                                "unencrypted to ",
                                host),
                   advice};
  }
  return Finding{absl::StrCat("sslmode is require: the connection to ", host,
                              " is encrypted but the server is not verified, so anyone on the "
                              "path can pose as it and read the password"),
                 advice};
}

}  // namespace corvane::tools::plugin_host
