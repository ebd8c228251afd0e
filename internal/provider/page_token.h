// Page tokens: the state of a watched-state listing between two calls.
//
// A listing reads every page as of one cutoff instant, taken for its first
// page. The token carries that cutoff and the key of the last item returned;
// the host holds it, the provider keeps nothing. The token text is the
// compact JSON object {"cutoff":"<time>","after":"<key>"} in base64url
// without padding, the time written as RFC 3339 (see FormatInstant).
//
// Pure functions, thread-safe.
#ifndef CORVANE_INTERNAL_PROVIDER_PAGE_TOKEN_H_
#define CORVANE_INTERNAL_PROVIDER_PAGE_TOKEN_H_

#include <cstddef>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"

namespace corvane::provider {

// A point in time with the UTC offset it is written with. Instants the
// provider takes itself are in UTC; one read from a token keeps its offset,
// so a listing's later tokens and its cursor write it the same way.
struct Instant {
  absl::Time time;
  int utc_offset_seconds = 0;

  friend bool operator==(const Instant&, const Instant&) = default;
};

// How far ahead of the current time a token's cutoff may lie (clock skew
// between the host's calls is tolerated, invented futures are not).
inline constexpr absl::Duration kMaxCutoffAhead = absl::Seconds(300);

// The longest token text read or written. The provider's own tokens take
// under 200 bytes for the keys a tracker holds; this bound leaves room for
// every key of up to 2,000 bytes, whatever its characters (JSON escapes a
// control character in six), and keeps what a hostile token costs to read
// small.
inline constexpr size_t kMaxPageTokenBytes = 16384;

struct pageToken {
  Instant Cutoff;     // only watch records created at or before it count
  std::string After;  // the last key of the previous page
};

// RFC 3339 with up to nine fraction digits (trailing zeros and a zero
// fraction dropped) and "Z" for a zero offset, else +hh:mm / -hh:mm:
// 2025-01-02T03:04:05.5Z. Sub-nanosecond parts are cut off. The year is
// written with at least four digits; only 0 to 9999 read back.
std::string FormatInstant(const Instant& instant);

// The token text for `cutoff` and `after`. Fails when the cutoff's year, at
// its offset, lies outside 0 to 9999, the key is not valid UTF-8, or the
// token would be longer than kMaxPageTokenBytes.
absl::StatusOr<std::string> encodePageToken(const Instant& cutoff, absl::string_view after);

// Reads a token written by encodePageToken, with white space around it
// trimmed. Fails (InvalidArgument) with "page token is invalid" for text that
// is not such a token (longer than kMaxPageTokenBytes, JSON nested deeper
// than a token needs), has no cutoff, or a key that is blank or holds a NUL,
// and with "page token cutoff is invalid" for a cutoff more than
// kMaxCutoffAhead after `now`. What it allocates stays within a small
// multiple of the text's length.
absl::StatusOr<pageToken> decodePageToken(absl::string_view text, absl::Time now);

}  // namespace corvane::provider

#endif  // CORVANE_INTERNAL_PROVIDER_PAGE_TOKEN_H_
