/*
 * Walks the host's comma-separated list once, setting aside pieces that fail the strict integer
 * parse and keeping the highest listed version that is also offered.
 */
#include "pkg/launch/negotiation.h"

#include <algorithm>
#include <cstdint>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"

namespace corvane::launch {
namespace {

// A decimal integer with an optional sign and nothing else around it.
bool ParseVersion(absl::string_view piece, int64_t* version) {
  absl::string_view digits = piece;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  // SimpleAtoi alone would accept surrounding spaces, so " 2" has to be refused here; a number too
  // large for int64_t passes this check and fails in SimpleAtoi.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), absl::ascii_isdigit)) {
    return false;
  }
  return absl::SimpleAtoi(piece, version);
}

}  // namespace

VersionChoice NegotiateVersion(absl::string_view host_versions, const std::vector<int>& offered) {
  VersionChoice choice;
  choice.version = *std::min_element(offered.begin(), offered.end());
  bool matched = false;
  if (host_versions.empty()) return choice;
  for (absl::string_view piece : absl::StrSplit(host_versions, ',')) {
    int64_t version;
    if (!ParseVersion(piece, &version)) {
      choice.invalid_pieces.emplace_back(piece);
      continue;
    }
    // The comparison is made in 64 bits, so a number beyond int matches no offered version and the
    // cast below loses nothing.
    if (std::find(offered.begin(), offered.end(), version) == offered.end()) continue;
    if (!matched || version > choice.version) {
      choice.version = static_cast<int>(version);
      matched = true;
    }
  }
  return choice;
}

}  // namespace corvane::launch
