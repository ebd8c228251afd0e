// The fault of a refused login when libpq tried more than once, and when the
// server's message echoes names that look like a refusal: through gRPC,
// served in-process and by the plug-in executable, against a real PostgreSQL
// (run under scripts/with-postgres) whose pg_hba.conf takes some roles only
// over TLS.
#include <cstdint>
#include <string>

#include "gtest/gtest.h"
#include "internal/provider/faults.h"
#include "internal/provider/testing/profile.h"
#include "internal/provider/testing/provider_database_test.h"

namespace corvane::provider {
namespace {

namespace pb = corvane::plugin::v1;
using ::corvane::provider::testing::ExpectOnlyFault;
using ::corvane::provider::testing::ProviderDatabaseTest;
using ::corvane::provider::testing::Transport;
using ::corvane::provider::testing::TransportName;

constexpr char kWrongPassword[] = "Tavrin rejected the read-only PostgreSQL password";
constexpr char kTemporary[] =
    "Tavrin PostgreSQL is temporarily unavailable or its schema is incompatible";

class LoginFaultTest : public ProviderDatabaseTest {};

TEST_P(LoginFaultTest, RefusedPasswordDecidesOverAnAttemptRefusedByPgHba) {
  int64_t user = db().AddUser("alice");
  db().WatchMovie(user, db().AddMovie("603", "The Matrix"));
  db().RequireTLSForReadOnlyRole();
  struct Case {
    const char* name;
    const char* sslmode;
    bool right_password;
    pb::DezerOzazFaultCode code;
    const char* message;
  };
  const Case cases[] = {
      // TLS first (password refused, 28P01), then without (refused by
      // pg_hba.conf, 28000).
      {"prefer", "prefer", false, pb::WATCH_SYNC_FAULT_CODE_INVALID_CREDENTIAL, kWrongPassword},
      // The same attempts the other way round.
      {"allow", "allow", false, pb::WATCH_SYNC_FAULT_CODE_INVALID_CREDENTIAL, kWrongPassword},
      // Only the pg_hba.conf refusal: nothing the password can mend.
      {"disable", "disable", true, pb::WATCH_SYNC_FAULT_CODE_TEMPORARY, kTemporary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavrin::Config config = ConfigFor(user);
    config.SSLMode = c.sslmode;
    if (!c.right_password) config.Password = "Wr0ng-Secret-Value";
    ExpectOnlyFault(exchange(config, config.Password), c.code, c.message);
  }

  tavrin::Config config = ConfigFor(user);
  config.SSLMode = "prefer";
  pb::DezerOzazCredentialResponse connected = exchange(config, config.Password);
  EXPECT_FALSE(connected.has_fault()) << connected.fault().ShortDebugString();
  EXPECT_TRUE(connected.has_credentials());
}

// The server repeats the database name in its refusal; a name shaped like a
// refused password stays a name.
TEST_P(LoginFaultTest, CodesInsideAnEchoedNameAreNotTheServers) {
  int64_t user = db().AddUser("alice");
  db().WatchMovie(user, db().AddMovie("603", "The Matrix"));
  for (const char* database : {"x:  28P01: y", "x\nFATAL:  28P01: y", "x\n28P01: y",
                               "x\nconnection to server failed: FATAL:  42501: y"}) {
    SCOPED_TRACE(::testing::PrintToString(database));
    tavrin::Config config = ConfigFor(user);
    config.Database = database;
    ExpectOnlyFault(exchange(config, config.Password), pb::WATCH_SYNC_FAULT_CODE_TEMPORARY,
                    kTemporary);
  }
}

// A server that lets the role in without asking for the password (a trust
// line): any password would do, so neither the proof of a profile nor a
// listing rests on it.
TEST_P(LoginFaultTest, LoginThatNeverCheckedThePasswordIsRefused) {
  int64_t user = db().AddUser("alice");
  db().WatchMovie(user, db().AddMovie("603", "The Matrix"));
  db().SetHbaLines({"host all " + db().read_only_role() + " 127.0.0.1/32 trust"});
  tavrin::Config config = ConfigFor(user);
  config.Password = "any password at all";
  ExpectOnlyFault(exchange(config, config.Password), pb::WATCH_SYNC_FAULT_CODE_INVALID_CREDENTIAL,
                  std::string(kPasswordNotCheckedFault));
  ExpectOnlyFault(ListProfilePage(testing::ProfileFor(config), "", 10),
                  pb::WATCH_SYNC_FAULT_CODE_INVALID_CREDENTIAL,
                  std::string(kPasswordNotCheckedFault));
}

INSTANTIATE_TEST_SUITE_P(Transports, LoginFaultTest,
                         ::testing::Values(Transport::kInProcess, Transport::kExecutable),
                         TransportName);

}  // namespace
}  // namespace corvane::provider
