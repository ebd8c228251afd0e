/*
 * Reads launch variables, treating unset as empty, and matches the multiplexing switch exactly,
 * case included.
 */
#include "pkg/launch/environment.h"

#include <cstdlib>

namespace corvane::launch {

bool MultiplexingRequested(absl::string_view value) {
  for (absl::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == yes) return true;
  }
  return false;
}

std::string ProcessGetenv(absl::string_view name) {
  // getenv needs a NUL-terminated name, which a string_view does not promise.
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace corvane::launch
