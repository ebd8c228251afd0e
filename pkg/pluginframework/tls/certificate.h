// Throwaway TLS identities for the two ends of a plug-in connection: a fresh
// ECDSA P-521 key and a self-signed certificate for "localhost" that serves
// both as server and as client certificate and as its own authority. The
// plug-in makes one at every start when the host asks for TLS; the host side
// makes one for its client certificate.
//
// Pure functions of OpenSSL's random source; thread-safe.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_TLS_CERTIFICATE_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_TLS_CERTIFICATE_H_

#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace corvane::pluginframework {

inline constexpr absl::string_view kCertificateOrganization = "Corvane Plugin";

struct Certificate {
  std::string certificate_pem;
  std::string private_key_pem;
  std::string certificate_der;
};

// A new key and certificate: random 128-bit serial, subject O=<organization>,
// CN=localhost, SAN DNS:localhost, valid from 30 seconds ago for 262980
// hours, key usage digital signature, key encipherment, key agreement and
// certificate signing, extended key usage client then server
// authentication, basic constraints CA:TRUE; signed with ECDSA/SHA-512.
absl::StatusOr<Certificate> GenerateCertificate();

// Checks that the PEM certificate and key load and belong together.
absl::Status LoadKeyPair(const Certificate& certificate);

// The certificates of a PEM text that parse, written out again as PEM in
// their order; blocks that are no certificate or do not parse are skipped.
// Empty when none parses.
std::string ParsableCertificates(absl::string_view pem);

// PEM for one DER certificate.
absl::StatusOr<std::string> CertificatePemFromDer(absl::string_view der);

}  // namespace corvane::pluginframework

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_TLS_CERTIFICATE_H_
