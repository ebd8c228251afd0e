// Certificates that a certificate authority issued, for tests of what a
// host may list as trusted beyond the self-signed ones this project makes.
// Made by the openssl command-line tool, as an operator would make them.
//
// Stateless; safe to call from several threads.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_TLS_TESTING_TEST_AUTHORITY_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_TLS_TESTING_TEST_AUTHORITY_H_

#include <vector>

#include "absl/status/statusor.h"
#include "pkg/pluginframework/tls/certificate.h"

namespace corvane::pluginframework {

// `count` leaves with their keys (ECDSA P-256), subject O=Test,CN=localhost,
// SAN DNS:localhost, client and server authentication, not an authority;
// all issued by one fresh authority "O=Test,CN=Test CA", which is not
// returned. `certificate_der` stays empty. The tool works in a scratch
// directory under /tmp that is gone when this returns.
absl::StatusOr<std::vector<Certificate>> IssueLeavesWithOpenSSLTool(int count);

}  // namespace corvane::pluginframework

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_TLS_TESTING_TEST_AUTHORITY_H_
