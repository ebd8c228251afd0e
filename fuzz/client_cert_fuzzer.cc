// PLUGIN_CLIENT_CERT holds the host's certificates as PEM, and any text may
// arrive. Picking the certificates that parse must never crash, and what it
// gives back must itself parse to the same certificates.
#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/strings/string_view.h"
#include "fuzz/check.h"
#include "pkg/pluginframework/tls/certificate.h"

using corvane::fuzz::Fail;
using corvane::pluginframework::ParsableCertificates;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  absl::string_view pem(reinterpret_cast<const char*>(data), size);
  const std::string parsed = ParsableCertificates(pem);
  if (!parsed.empty() && ParsableCertificates(parsed) != parsed) {
    Fail("the certificates that parsed do not parse again", parsed);
  }
  return 0;
}
