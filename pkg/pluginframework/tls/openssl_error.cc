/*
 * Drains the calling thread's OpenSSL error queue into one status message.
 */
#include "pkg/pluginframework/tls/openssl_error.h"

#include <openssl/err.h>

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "pkg/errors/errors.h"

namespace corvane::pluginframework {

absl::Status OpenSSLError(absl::string_view context) {
  std::vector<std::string> reasons;
  // ERR_get_error removes the entry it returns and yields 0 once the queue is empty, which ends
  // the loop.
  while (unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    reasons.emplace_back(text);
  }
  if (reasons.empty()) reasons.emplace_back("unknown OpenSSL error");
  return errors::New(absl::StrCat(context, ": ", absl::StrJoin(reasons, "; ")));
}

}  // namespace corvane::pluginframework
