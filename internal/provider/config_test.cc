/*
 * Runs the settings readers over tables of cases, each pairing raw text with the result it must
 * give. In the integer tables a wanted 0 marks a rejection, which is free for that use because the
 * readers accept nothing below 1 and the fallbacks passed here are positive. The last two tests
 * call databaseConfig as a whole, one comparing complete configs and the other the error reported.
 * Messages are compared word for word, so rewording one in the code means changing it here.
 */
#include "internal/provider/config.h"

#include <string>
#include <tuple>
#include <vector>

#include "absl/strings/str_join.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace corvane::provider {
namespace {

using ::corvane::plugin::v1::DezerOzazProviderConfig;

// A key given twice keeps its later value, as the assignment overwrites the earlier one.
DezerOzazProviderConfig Settings(std::vector<std::pair<std::string, std::string>> values) {
  DezerOzazProviderConfig config;
  for (auto& [key, value] : values) (*config.mutable_values())[key] = value;
  return config;
}

TEST(ConfigIntTest, DecimalGrammarAndRange) {
  struct Case {
    std::string value;
    int want;  // 0: rejected
  } cases[] = {
      {"5433", 5433},   {" 5433\t", 5433},  {"+5433", 5433},
      {"005433", 5433}, {"1", 1},           {"65535", 65535},
      {"", 5432},       {" \u3000 ", 5432}, {"0", 0},
      {"65536", 0},     {"-1", 0},          {"54 32", 0},
      {"5432.0", 0},    {"abc", 0},         {"0x10", 0},
      {"5_432", 0},     {"+", 0},           {"-", 0},
      {"+-5", 0},       {"\uFF15", 0},      {"99999999999999999999", 0},
  };
  for (const Case& c : cases) {
    absl::StatusOr<int> got =
        configInt(Settings({{"tavrin.port", c.value}}).values(), "tavrin.port", 5432);
    if (c.want == 0) {
      // Were the value wrongly accepted, the status would be OK with an empty message, and this
      // comparison would fail.
      EXPECT_EQ(got.status().message(), "tavrin.port must be an integer between 1 and 65535")
          << c.value;
    } else {
      // An unexpected error turns into -1, which no row wants, so the row fails without the abort
      // that reading a missing value would cause.
      EXPECT_EQ(got.value_or(-1), c.want) << c.value;
    }
  }
}

// The rejected rows fail at different points. "-9223372036854775808" still fits 64 bits and falls
// to the check against 1, while one less overflows in parsing. "18446744073709551616" is 2^64,
// which would wrap to 0 if overflow went unnoticed.
TEST(ConfigInt64Test, SixtyFourBitRangeAndPositive) {
  struct Case {
    std::string value;
    int64_t want;  // 0: rejected
  } cases[] = {
      {"007", 7},
      {"9223372036854775807", 9223372036854775807},
      {"+9223372036854775807", 9223372036854775807},
      {"", 1},
      {"9223372036854775808", 0},
      {"-9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"18446744073709551616", 0},
      {"0", 0},
      {"-0", 0},
      {"-1", 0},
      {"1e3", 0},
  };
  for (const Case& c : cases) {
    absl::StatusOr<int64_t> got =
        configInt64(Settings({{"tavrin.user_id", c.value}}).values(), "tavrin.user_id", 1);
    if (c.want == 0) {
      EXPECT_EQ(got.status().message(), "tavrin.user_id must be a positive integer") << c.value;
    } else {
      EXPECT_EQ(got.value_or(-1), c.want) << c.value;
    }
  }
}

// A Config's fields in a comparable, printable form.
auto Fields(const tavrin::Config& c) {
  // A field added to Config must be added here too, or the comparisons below will not notice it.
  return std::make_tuple(c.Host, c.Port, c.Database, c.User, c.Password, c.SSLMode, c.UserID);
}

// The database value is one ideographic space, so the default "tavrin" is expected, while the
// space inside "p w" must survive. The longest password arrives as 1 + 1024 + 3 bytes and trims to
// exactly the limit.
TEST(DatabaseConfigTest, ReadsTrimmedValuesWithDefaults) {
  DezerOzazProviderConfig given = Settings({
      {"tavrin.host", " db.example\t"},
      {"tavrin.port", "\u00A06543 "},
      {"tavrin.database", "\u3000"},
      {"tavrin.user", " reader "},
      {"tavrin.sslmode", " verify-full"},
      {"tavrin.user_id", " 42 "},
  });
  // Secret values are never read.
  (*given.mutable_secret_values())["tavrin.user_id"] = "0";
  struct Case {
    DezerOzazProviderConfig settings;
    std::string password;
    tavrin::Config want;
  } cases[] = {
      // An absent provider config reads as the empty one: all defaults.
      {DezerOzazProviderConfig::default_instance(),
       " secret\n",
       {"tavrin-db", 5432, "tavrin", "corvane_sync", "secret", "disable", 1}},
      {given, "p w", {"db.example", 6543, "tavrin", "reader", "p w", "verify-full", 42}},
      // The longest password taken; the white space around it is not counted.
      {given,
       " " + std::string(1024, 'p') + "\u3000",
       {"db.example", 6543, "tavrin", "reader", std::string(1024, 'p'), "verify-full", 42}},
  };
  for (const Case& c : cases) {
    absl::StatusOr<tavrin::Config> config = databaseConfig(c.settings, c.password);
    // Stops the test on an error, since dereferencing a failed result below would abort the
    // program.
    ASSERT_TRUE(config.ok()) << config.status();
    EXPECT_EQ(Fields(*config), Fields(c.want));
  }
}

// The first row breaks the port, user id and password rules at once, and the port must win. In the
// last row 513 two-byte characters make 1026 bytes, over the limit though the character count is
// well under it.
TEST(DatabaseConfigTest, FirstBrokenRuleWins) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> values;
    std::string password, want;
  } cases[] = {
      {{{"tavrin.port", "0"}, {"tavrin.user_id", "0"}},
       "",
       "tavrin.port must be an integer between 1 and 65535"},
      {{{"tavrin.user_id", "-1"}}, "", "tavrin.user_id must be a positive integer"},
      {{}, " \t\u2003", "read-only PostgreSQL password is required"},
      {{}, "", "read-only PostgreSQL password is required"},
      {{}, std::string(1025, 'p'), "read-only PostgreSQL password must be at most 1024 bytes"},
      // The bound counts bytes, not characters.
      {{},
       absl::StrJoin(std::vector<std::string>(513, "\u00E9"), ""),
       "read-only PostgreSQL password must be at most 1024 bytes"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<tavrin::Config> config = databaseConfig(Settings(c.values), c.password);
    EXPECT_EQ(config.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(config.status().message(), c.want);
  }
}

}  // namespace
}  // namespace corvane::provider
