// Text of a JSON parser error for our messages.
#ifndef CORVANE_PKG_PLUGINSDK_MANIFEST_PARSER_ERROR_H_
#define CORVANE_PKG_PLUGINSDK_MANIFEST_PARSER_ERROR_H_

#include <string>

#include "absl/strings/string_view.h"

namespace corvane::pluginsdk::manifest::internal {

// nlohmann-json prefixes every message with its exception id
// ("[json.exception.parse_error.101] "); the rest is the readable part.
inline std::string ParserErrorText(absl::string_view what) {
  if (what.substr(0, 1) == "[") {
    size_t end = what.find("] ");
    if (end != absl::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

}  // namespace corvane::pluginsdk::manifest::internal

#endif  // CORVANE_PKG_PLUGINSDK_MANIFEST_PARSER_ERROR_H_
