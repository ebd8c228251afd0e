// The database probe behind `check`: when the plug-in refuses a profile with
// one of its fixed fault texts, the tool connects to the tracker's database
// itself, with the same settings and password, and names the one cause it
// finds, step by step: name resolution, the TCP connection, TLS as the
// sslmode asks for it, the login (a server that let the role in without
// asking for the password is a cause too), the schema and its privileges,
// the tracker user, and one page of the listing under the role's own
// server-side limits. Where the server's answer fits more than one cause
// (pg_hba.conf refuses before the server looks at the database), further
// logins tell them apart: over TLS, and to other databases the role may
// reach; where none does, the finding names every cause that fits.
//
// The probe only reads: its sessions are read-only, every statement passes
// its values as parameters, and the password goes to libpq alone (never into
// a finding). Each step and each statement is bounded by the time-out given
// (a login by twice it), and the connection's steps end at once when the
// user interrupts. Functions here are thread-safe.
#ifndef CORVANE_TOOLS_PLUGIN_HOST_PROBE_H_
#define CORVANE_TOOLS_PLUGIN_HOST_PROBE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "internal/tavrin/config.h"
#include "internal/tavrin/resolver.h"

namespace corvane::tools::plugin_host {

struct ProbeSettings {
  tavrin::Config db;  // as the plug-in gets it
  // The file of CA certificates that libpq reads for the verifying
  // sslmodes: PGSSLROOTCERT, else ~/.postgresql/root.crt, whether or not it
  // is there (a missing or unreadable one is a finding). Empty: neither
  // PGSSLROOTCERT nor a home directory.
  std::string ssl_root_cert;
  // PGSSLROOTCERT named `ssl_root_cert`.
  bool ssl_root_cert_named = false;
  absl::Duration timeout = absl::Seconds(10);  // per step
  // Readable once the user has interrupted the tool (-1: never); the probe
  // then stops with kInterrupted. Not owned.
  int interrupt_fd = -1;
};

// What was found: one line naming the cause, one line of what to do.
struct Finding {
  std::string cause;
  std::string advice;
};

// Where libpq would look for the CA certificates, given the environment's
// PGSSLROOTCERT and HOME (either may be null): the path and whether
// PGSSLROOTCERT named it. The file need not exist.
void SetSslRootCert(const char* pgsslrootcert, const char* home, ProbeSettings* settings);

// The cause of a probe that `interrupt_fd` stopped.
inline constexpr char kInterrupted[] = "the check was interrupted";

// The first cause found, or nullopt when the whole connection works. Names
// are looked up through `resolver`, the store's seam (the machine's
// resolver: tavrin::SystemResolver()); it must outlive a lookup the probe
// leaves at its time-out.
std::optional<Finding> ProbeDatabase(const ProbeSettings& settings, tavrin::Resolver& resolver);

// A warning for a connection that sends the password and the history
// unencrypted (sslmode disable) or to a server it does not verify (require)
// anywhere but this machine; nullopt when the host is loopback or a local
// socket, or the sslmode verifies.
std::optional<Finding> TransportWarning(const std::string& host, const std::string& sslmode);

}  // namespace corvane::tools::plugin_host

#endif  // CORVANE_TOOLS_PLUGIN_HOST_PROBE_H_
