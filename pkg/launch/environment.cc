#include "pkg/launch/environment.h"

namespace corvane::launch {

bool MultiplexingRequested(absl::string_view value) {
  for (absl::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == yes) return true;
  }
  return false;
}

}  // namespace corvane::launch
