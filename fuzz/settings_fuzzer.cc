// The administrator's settings and the password arrive with every request.
// Reading them must fail cleanly or give a Config whose connection string
// libpq reads back as exactly those values: no setting can end its value
// early or add a keyword of its own.
#include <libpq-fe.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "corvane/plugin/v1/watch_sync_provider.pb.h"
#include "fuzz/check.h"
#include "internal/provider/config.h"
#include "internal/tavrin/config.h"
#include "pkg/unicode/unicode.h"

namespace {

namespace provider = corvane::provider;
namespace unicode = corvane::unicode;
using corvane::fuzz::Fail;

constexpr absl::string_view kKeys[] = {
    provider::kHostKey, provider::kPortKey,    provider::kDatabaseKey,
    provider::kUserKey, provider::kSSLModeKey, provider::kUserIDKey,
};

struct ConninfoFree {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

void CheckConnectionString(const corvane::tavrin::Config& config) {
  std::string dsn = config.DSN();
  char* error = nullptr;
  std::unique_ptr<PQconninfoOption, ConninfoFree> options(PQconninfoParse(dsn.c_str(), &error));
  PQfreemem(error);

  const std::map<std::string, std::string> expected = {
      {"host", config.Host}, {"port", absl::StrCat(config.Port)}, {"dbname", config.Database},
      {"user", config.User}, {"password", config.Password},       {"sslmode", config.SSLMode},
  };
  // libpq reads a C string: a NUL byte cuts the text inside a quoted value,
  // which must then not parse at all.
  if (dsn.find('\0') != std::string::npos) {
    if (options != nullptr) Fail("a connection string cut at a NUL byte parses");
    return;
  }
  if (options == nullptr) Fail("connection string does not parse");
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    auto it = expected.find(o->keyword);
    absl::string_view value = o->val == nullptr ? "" : o->val;
    if (it == expected.end()) {
      if (o->val != nullptr) Fail("connection string sets another keyword", o->keyword);
    } else if (value != it->second) {
      Fail("connection string changes a value", o->keyword);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  corvane::plugin::v1::DezerOzazProviderConfig config;
  auto& values = *config.mutable_values();
  std::string password = input.ConsumeRandomLengthString(64);
  while (input.remaining_bytes() > 0) {
    // Mostly the keys the provider reads, now and then any other.
    std::string key = input.ConsumeBool() ? std::string(input.PickValueInArray(kKeys))
                                          : input.ConsumeRandomLengthString(16);
    values[key] = input.ConsumeRandomLengthString(64);
  }

  for (absl::string_view key : kKeys) {
    absl::StatusOr<int> port = provider::configInt(values, key, 5432);
    if (port.ok() && (*port < 1 || *port > 65535)) Fail("port out of range", key);
    absl::StatusOr<int64_t> id = provider::configInt64(values, key, 1);
    if (id.ok() && *id < 1) Fail("id below 1", key);
    auto it = values.find(std::string(key));
    if (it != values.end()) {
      absl::string_view trimmed = unicode::TrimWhiteSpace(it->second);
      if (unicode::TrimWhiteSpace(trimmed) != trimmed) Fail("trimming twice trims more", key);
    }
  }

  absl::StatusOr<corvane::tavrin::Config> result = provider::databaseConfig(config, password);
  if (result.ok()) CheckConnectionString(*result);
  return 0;
}
