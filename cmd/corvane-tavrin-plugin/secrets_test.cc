// The plug-in executable, launched as the host launches it, keeps the
// database password to itself and treats settings and page tokens as data:
// hostile values never change what SQL runs or where it connects. Runs
// under scripts/with-postgres.
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "cmd/corvane-tavrin-plugin/testing/system_testing.h"
#include "gtest/gtest.h"
#include "internal/plugin/grpc_stdio.grpc.pb.h"
#include "internal/provider/page_token.h"
#include "internal/tavrin/testing/testdb.h"

namespace corvane::systemtest {
namespace {

using tavrin::testing::TestDatabase;

// Reads until fread returns 0 instead of asking for the size first, since files under /proc report
// a size of 0. Entries in cmdline and environ are separated by NUL bytes; appending with an
// explicit length keeps what follows the first one. A file that can't be opened gives an empty
// string.
std::string ReadProcFile(pid_t pid, absl::string_view name) {
  std::string path = absl::StrCat("/proc/", pid, "/", name);
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), f)) > 0;) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

// Every way of proving or using a profile, with the settings of `config`;
// what the plug-in answered, the credential it hands back on success left
// out (returning it to the host is its job).
std::string EveryAnswer(pb::DezerOzazProvider::Stub& provider, const tavrin::Config& config) {
  const pb::DezerOzazAuthenticatedContext profile = ProfileFor(config);
  std::string answers;
  // Takes the response by reference, so a call written as the first argument has filled it by the
  // time the body reads it. DebugString escapes quotes and backslashes, which is why the text is
  // searched for a marker that contains neither.
  auto note = [&answers](const grpc::Status& status, google::protobuf::Message& response) {
    absl::StrAppend(&answers, status.error_message(), "\n", response.DebugString(), "\n");
  };
  // A ClientContext serves one call only, so each call gets its own. The temporary pointer lives
  // to the end of the full expression, which covers the blocking call; the deadline ends a call
  // that hangs.
  auto context = [] {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(absl::ToChronoTime(absl::Now() + absl::Seconds(30)));
    return c;
  };
  {
    pb::DezerOzazExchangeAPIKeyRequest request;
    request.set_capability_id("tavrin");
    *request.mutable_provider_config() = profile.provider_config();
    request.set_api_key(config.Password);
    pb::DezerOzazCredentialResponse response;
    grpc::Status status = provider.ExchangeAPIKey(context().get(), request, &response);
    // Must come before note, or the credential given back for an accepted profile would land in
    // the scanned text.
    response.clear_credentials();
    note(status, response);
  }
  {
    pb::DezerOzazRefreshCredentialsRequest request;
    *request.mutable_context() = profile;
    pb::DezerOzazCredentialResponse response;
    grpc::Status status = provider.RefreshCredentials(context().get(), request, &response);
    response.clear_credentials();
    note(status, response);
  }
  {
    pb::DezerOzazGetAccountRequest request;
    *request.mutable_context() = profile;
    pb::DezerOzazGetAccountResponse response;
    note(provider.GetAccount(context().get(), request, &response), response);
  }
  {
    pb::DezerOzazListRemoteStateResponse response;
    note(List(provider, ListRequest(profile), &response), response);
  }
  return answers;
}

class SecretsTest : public tavrin::testing::TavrinDatabaseTest {
 protected:
  void SetUp() override {
    TavrinDatabaseTest::SetUp();
    user_ = db().AddUser("alice");
    // The ids 1000 to 1005 all have four digits, so their keys sort the same as text and as
    // numbers, and pushing them in this order leaves keys_ sorted.
    for (int i = 0; i < 6; ++i) {
      const std::string id = absl::StrCat(1000 + i);
      db().WatchMovie(user_, db().AddMovie(id, "Movie"));
      keys_.push_back("movie:tmdb:" + id);
    }
  }

  int64_t user_ = 0;
  std::vector<std::string> keys_;  // in listing order
};

// The password is recognisable by a marker that no escaping changes. The
// plug-in connects with it successfully and in every way that fails; the
// marker then appears in nothing the plug-in wrote or answered, nor in its
// arguments or environment.
TEST_F(SecretsTest, PasswordAppearsInNothingThePluginWritesOrAnswers) {
  std::random_device random;
  const std::string marker = absl::StrFormat("CorvaneSecret%08x%08x", random(), random());
  const std::string password = marker + " 'quoted' \\back\\ \"double\"";
  db().SetReadOnlyPassword(password);
  tavrin::Config accepted = db().ReadOnlyConfig(user_);
  accepted.Password = password;

  std::unique_ptr<Plugin> plugin = Plugin::Start();
  ASSERT_NE(plugin, nullptr);
  // Whatever reaches the redirected standard streams is relayed to the host.
  grpc::ClientContext relay_context;
  std::unique_ptr<grpc::ClientReader<::plugin::StdioData>> relay =
      ::plugin::GRPCStdio::NewStub(plugin->host().channel())
          ->StreamStdio(&relay_context, google::protobuf::Empty());
  std::string relayed;
  std::thread relay_reader([&] {
    for (::plugin::StdioData data; relay->Read(&data);) relayed += data.data();
  });

  const struct {
    const char* name;
    std::function<void(tavrin::Config&)> spoil;
  } cases[] = {
      {"accepted", [](tavrin::Config&) {}},
      {"wrong password", [](tavrin::Config& c) { c.Password += "-wrong"; }},
      {"unknown role", [](tavrin::Config& c) { c.User = "corvane_no_such_role"; }},
      {"missing database", [](tavrin::Config& c) { c.Database = "corvane_no_such_database"; }},
      {"unreachable server", [](tavrin::Config& c) { c.Port = ClosedLoopbackPort(); }},
      {"sslmode the client refuses", [](tavrin::Config& c) { c.SSLMode = "sometimes"; }},
      {"server certificate not verifiable", [](tavrin::Config& c) { c.SSLMode = "verify-full"; }},
      // No DNS query can carry a label of 64 bytes: the plug-in's resolver
      // refuses it before asking anyone (IsQueryableName).
      {"server name not resolvable",
       [](tavrin::Config& c) { c.Host = std::string(64, 'x') + ".invalid"; }},
  };
  std::string answers;
  for (const auto& c : cases) {
    tavrin::Config config = accepted;
    c.spoil(config);
    absl::StrAppend(&answers, c.name, ":\n", EveryAnswer(plugin->provider(), config));
  }
  // The proof went through once: the scan is not of failures alone.
  EXPECT_NE(answers.find("Tavrin user"), std::string::npos) << answers;
  const std::string arguments = ReadProcFile(plugin->pid(), "cmdline");
  const std::string environment = ReadProcFile(plugin->pid(), "environ");
  EXPECT_FALSE(arguments.empty());

  plugin->ExpectCleanShutdown();
  relay_context.TryCancel();
  relay_reader.join();
  const std::string out = plugin->host().process().Stdout();
  const std::string err = plugin->host().process().Stderr();
  EXPECT_NE(err.find("\"@message\""), std::string::npos) << "no log lines to scan";
  for (const auto& [what, text] : {std::pair<const char*, const std::string&>{"answers", answers},
                                   {"standard output", out},
                                   {"standard error", err},
                                   {"relayed streams", relayed},
                                   {"arguments", arguments},
                                   {"environment", environment}}) {
    EXPECT_EQ(text.find(marker), std::string::npos) << what << ":\n" << text;
  }
}

// Settings that would connect somewhere else, or as someone else, if a
// value could add a keyword of its own to the connection string, and page
// tokens whose key would change a statement if it were pasted into one.
TEST_F(SecretsTest, HostileSettingsAndTokensStayData) {
  const tavrin::Config good = db().ReadOnlyConfig(user_);
  auto table_sizes = [this] {
    absl::StatusOr<tavrin::testing::Rows> rows = db().Query(
        "SELECT (SELECT count(*) FROM public.app_item), (SELECT count(*) FROM public.app_movie),"
        " (SELECT count(*) FROM public.app_season), (SELECT count(*) FROM public.app_episode)");
    EXPECT_TRUE(rows.ok()) << rows.status();
    return rows.ok() ? (*rows)[0] : std::vector<std::optional<std::string>>{};
  };
  const auto sizes_before = table_sizes();
  std::unique_ptr<Plugin> plugin = Plugin::Start();
  ASSERT_NE(plugin, nullptr);

  const std::string port_text = absl::StrCat(good.Port);
  const std::string huge(1 << 20, 'x');
  using Values = google::protobuf::Map<std::string, std::string>;
  const struct {
    const char* name;
    std::function<void(Values&, std::string& password)> spoil;
    pb::DezerOzazFaultCode code;
  } settings_cases[] = {
      {"host adding a port",
       [&](Values& v, std::string&) {
         v["tavrin.host"] = absl::StrCat(good.Host, "' port='", good.Port);
         v["tavrin.port"] = absl::StrCat(ClosedLoopbackPort());
       },
       pb::WATCH_SYNC_FAULT_CODE_TEMPORARY},
      {"database adding a database",
       [&](Values& v, std::string&) {
         v["tavrin.database"] = absl::StrCat("corvane_none' dbname='", good.Database);
       },
       pb::WATCH_SYNC_FAULT_CODE_TEMPORARY},
      {"user adding a user",
       [&](Values& v, std::string&) {
         v["tavrin.user"] = absl::StrCat("corvane_none' user='", good.User);
       },
       pb::WATCH_SYNC_FAULT_CODE_INVALID_CREDENTIAL},
      {"password adding a password",
       [&](Values&, std::string& p) { p = absl::StrCat("wrong' password='", good.Password); },
       pb::WATCH_SYNC_FAULT_CODE_INVALID_CREDENTIAL},
      {"password adding a password after backslashes",
       [&](Values&, std::string& p) { p = absl::StrCat("wrong\\' password='", good.Password); },
       pb::WATCH_SYNC_FAULT_CODE_INVALID_CREDENTIAL},
      {"sslmode adding a host",
       [&](Values& v, std::string&) { v["tavrin.sslmode"] = "require' host='127.0.0.1"; },
       pb::WATCH_SYNC_FAULT_CODE_TEMPORARY},
      {"password cut short by a NUL byte",
       [&](Values&, std::string& p) { p = good.Password + std::string("\0tail", 5); },
       pb::WATCH_SYNC_FAULT_CODE_TEMPORARY},
      {"host cut short by a NUL byte",
       [&](Values& v, std::string&) { v["tavrin.host"] = good.Host + std::string("\0x", 2); },
       pb::WATCH_SYNC_FAULT_CODE_TEMPORARY},
      {"port with a statement",
       [&](Values& v, std::string&) { v["tavrin.port"] = port_text + "; DROP TABLE app_movie"; },
       pb::WATCH_SYNC_FAULT_CODE_INVALID_REQUEST},
      {"user id with a condition",
       [&](Values& v, std::string&) { v["tavrin.user_id"] = "1 OR 1=1"; },
       pb::WATCH_SYNC_FAULT_CODE_INVALID_REQUEST},
      {"huge host", [&](Values& v, std::string&) { v["tavrin.host"] = huge; },
       pb::WATCH_SYNC_FAULT_CODE_TEMPORARY},
      {"huge database", [&](Values& v, std::string&) { v["tavrin.database"] = huge; },
       pb::WATCH_SYNC_FAULT_CODE_TEMPORARY},
      // The login's hashing takes time in proportion to the password's
      // length: past 1,024 bytes the password is refused before connecting.
      {"long password", [&](Values&, std::string& p) { p = std::string(1 << 16, 'x'); },
       pb::WATCH_SYNC_FAULT_CODE_INVALID_REQUEST},
      {"longest password taken", [&](Values&, std::string& p) { p = std::string(1024, 'x'); },
       pb::WATCH_SYNC_FAULT_CODE_INVALID_CREDENTIAL},
  };
  for (const auto& c : settings_cases) {
    SCOPED_TRACE(c.name);
    pb::DezerOzazAuthenticatedContext profile = ProfileFor(good);
    c.spoil(*profile.mutable_provider_config()->mutable_values(),
            *profile.mutable_credentials()->mutable_access_token());
    {
      grpc::ClientContext context;
      context.set_deadline(absl::ToChronoTime(absl::Now() + absl::Seconds(30)));
      pb::DezerOzazExchangeAPIKeyRequest request;
      request.set_capability_id("tavrin");
      *request.mutable_provider_config() = profile.provider_config();
      request.set_api_key(profile.credentials().access_token());
      pb::DezerOzazCredentialResponse response;
      ASSERT_TRUE(plugin->provider().ExchangeAPIKey(&context, request, &response).ok());
      EXPECT_EQ(response.fault().code(), c.code) << response.ShortDebugString().substr(0, 500);
      EXPECT_FALSE(response.has_credentials());
    }
    pb::DezerOzazListRemoteStateResponse response;
    ASSERT_TRUE(List(plugin->provider(), ListRequest(profile), &response).ok());
    EXPECT_EQ(response.fault().code(), c.code) << response.ShortDebugString().substr(0, 500);
    EXPECT_EQ(response.items_size(), 0);
  }

  // A key is compared as text, whatever it holds (the database's order of
  // these keys is byte order).
  const pb::DezerOzazAuthenticatedContext profile = ProfileFor(good);
  const provider::Instant now{absl::Now(), 0};
  const std::string after_1002[] = {
      "movie:tmdb:1002' OR '1'='1",
      "movie:tmdb:1002'; DROP TABLE public.app_movie; --",
      "movie:tmdb:1002\\'; DROP TABLE public.app_movie; --",
      "movie:tmdb:1002 $1 $2 %s %n",
  };
  for (const std::string& after : after_1002) {
    SCOPED_TRACE(absl::CEscape(after.substr(0, 60)));
    absl::StatusOr<std::string> token = provider::encodePageToken(now, after);
    ASSERT_TRUE(token.ok()) << token.status();
    pb::DezerOzazListRemoteStateResponse response;
    ASSERT_TRUE(List(plugin->provider(), ListRequest(profile, *token), &response).ok());
    std::vector<std::string> listed;
    for (const auto& item : response.items()) listed.push_back(item.provider_item_key());
    std::vector<std::string> want;
    std::copy_if(keys_.begin(), keys_.end(), std::back_inserter(want),
                 [&](const std::string& key) { return key > after; });
    EXPECT_EQ(listed, want) << response.fault().ShortDebugString();
  }
  // A key the database would read shorter (it ends text at a NUL), or one
  // longer than any token the plug-in writes, is refused whole.
  auto token_of = [&now](absl::string_view json_key) {
    return absl::WebSafeBase64Escape(absl::StrCat(R"({"cutoff":")", provider::FormatInstant(now),
                                                  R"(","after":")", json_key, R"("})"));
  };
  for (const std::string& token : {std::string(1 << 20, 'A'), std::string("eyJjdXRvZmYi\0OiIy", 17),
                                   std::string("'; DROP TABLE public.app_movie; --"),
                                   token_of("movie:tmdb:1002\\u0000' OR '1'='1"),
                                   token_of("movie:tmdb:1002" + std::string(1 << 20, '\''))}) {
    pb::DezerOzazListRemoteStateResponse response;
    ASSERT_TRUE(List(plugin->provider(), ListRequest(profile, token), &response).ok());
    EXPECT_EQ(response.fault().code(), pb::WATCH_SYNC_FAULT_CODE_INVALID_REQUEST);
    EXPECT_EQ(response.fault().safe_message(), "page token is invalid");
  }

  // Alive, and the tracker's tables as they were.
  pb::DezerOzazListRemoteStateResponse all;
  ASSERT_TRUE(List(plugin->provider(), ListRequest(profile), &all).ok());
  EXPECT_EQ(all.items_size(), static_cast<int>(keys_.size())) << all.ShortDebugString();
  EXPECT_EQ(table_sizes(), sizes_before);
  plugin->ExpectCleanShutdown();
}

}  // namespace
}  // namespace corvane::systemtest
