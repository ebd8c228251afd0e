// Page tokens come back from the host verbatim, so any text may arrive.
// Decoding must fail cleanly or give a token whose cutoff the provider can
// write into its next token and read back unchanged.
//
// Each input is tried twice: as the token text itself, and as the JSON
// inside a token (base64url-encoded here), so that mutations reach the JSON
// and time parsing without having to keep the base64 intact.
#include <cstddef>
#include <cstdint>

#include "absl/strings/escaping.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "fuzz/check.h"
#include "internal/provider/page_token.h"

namespace {

using corvane::fuzz::Fail;
using corvane::provider::decodePageToken;
using corvane::provider::encodePageToken;
using corvane::provider::FormatInstant;
using corvane::provider::pageToken;

// A fixed "now", so that a run is reproducible.
const absl::Time kNow = absl::FromUnixSeconds(1767225600);  // 2026-01-01

void CheckToken(absl::string_view text) {
  absl::StatusOr<pageToken> token = decodePageToken(text, kNow);
  if (!token.ok()) return;

  // The next page's token repeats the cutoff with a new key, and the last
  // page reports the cutoff as the cursor.
  FormatInstant(token->Cutoff);
  absl::StatusOr<std::string> again = encodePageToken(token->Cutoff, token->After);
  if (!again.ok()) Fail("a decoded token does not encode", again.status().message());
  absl::StatusOr<pageToken> reread = decodePageToken(*again, kNow);
  if (!reread.ok()) Fail("a re-encoded token does not decode", reread.status().message());
  if (!(reread->Cutoff == token->Cutoff) || reread->After != token->After) {
    Fail("a token changed on the way round", FormatInstant(reread->Cutoff));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  absl::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckToken(bytes);
  CheckToken(absl::WebSafeBase64Escape(bytes));
  return 0;
}
