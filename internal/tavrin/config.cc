#include "internal/tavrin/config.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"

namespace corvane::tavrin {
namespace {

// A keyword/value pair whose value libpq reads back byte for byte: quoted,
// with backslashes and quotes escaped, so no value can end early or add a
// keyword of its own.
void AppendPair(std::string* dsn, absl::string_view keyword, absl::string_view value) {
  if (!dsn->empty()) dsn->push_back(' ');
  absl::StrAppend(dsn, keyword, "='");
  for (char c : value) {
    if (c == '\\' || c == '\'') dsn->push_back('\\');
    dsn->push_back(c);
  }
  dsn->push_back('\'');
}

}  // namespace

std::string Config::DSN() const {
  std::string dsn;
  AppendPair(&dsn, "host", Host);
  AppendPair(&dsn, "port", absl::StrCat(Port));
  AppendPair(&dsn, "dbname", Database);
  AppendPair(&dsn, "user", User);
  AppendPair(&dsn, "password", Password);
  AppendPair(&dsn, "sslmode", SSLMode);
  return dsn;
}

}  // namespace corvane::tavrin
