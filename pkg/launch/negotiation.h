// The plug-in's choice of the application protocol version to speak, from
// the versions the host lists at launch.
//
// Pure functions; thread-safe.
#ifndef CORVANE_PKG_LAUNCH_NEGOTIATION_H_
#define CORVANE_PKG_LAUNCH_NEGOTIATION_H_

#include <string>
#include <vector>

#include "absl/strings/string_view.h"

namespace corvane::launch {

struct VersionChoice {
  int version = 0;
  // Pieces of the host's list that are no decimal integer, in order; the
  // caller reports each one.
  std::vector<std::string> invalid_pieces;
};

// Picks the highest of `offered` that the host lists in `host_versions`
// (integers separated by ","), or the lowest of `offered` when the host
// lists none of them. `offered` is not empty.
VersionChoice NegotiateVersion(absl::string_view host_versions, const std::vector<int>& offered);

}  // namespace corvane::launch

#endif  // CORVANE_PKG_LAUNCH_NEGOTIATION_H_
