/*
 * Checks the connection string that Config::DSN builds, first against its exact text, then by
 * giving it to libpq's PQconninfoParse and comparing the settings that come back. Parsing needs no
 * server, so none is contacted.
 */
#include "internal/tavrin/config.h"

#include <libpq-fe.h>

#include <map>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace corvane::tavrin {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(ConfigTest, DSNQuotesEveryValueInOrder) {
  Config config{.Host = "db.example",
                .Port = 5432,
                .Database = "tavrin",
                .User = "sync",
                .Password = "secret",
                .SSLMode = "disable",
                .UserID = 7};
  // UserID is set above but has no place in the string.
  EXPECT_EQ(config.DSN(),
            "host='db.example' port='5432' dbname='tavrin' user='sync' "
            "password='secret' sslmode='disable'");
}

// libpq's own parser reads every value back byte for byte, and no value can
// add a keyword of its own.
TEST(ConfigTest, LibpqReadsBackAwkwardValuesUnchanged) {
  struct Case {
    const char* name;
    std::string value;
  };
  // Unescaped, the second value would close its quote after x and go on to set sslmode, and the
  // backslash ending the third would swallow the closing quote.
  const Case cases[] = {
      {"space quote backslash", "p a's\\s"},
      {"keyword injection", "x' sslmode='disable"},
      {"trailing backslash", "pass\\"},
      {"equals and double quote", "a=b \"c\""},
      {"empty", ""},
      {"utf-8", "pässwörd ✓"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config{.Host = c.value,
                  .Port = 65535,
                  .Database = c.value,
                  .User = c.value,
                  .Password = c.value,
                  .SSLMode = "verify-full"};
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(config.DSN().c_str(), &error);
    ASSERT_NE(options, nullptr) << error;
    std::map<std::string, std::string> set;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
      // libpq lists every option it knows; those the string didn't set may have a null value and
      // are skipped.
      if (o->val != nullptr) set[o->keyword] = o->val;
    }
    PQconninfoFree(options);
    // A std::map iterates in key order, so the pairs stand alphabetically, not in DSN's order; one
    // extra keyword would fail the match.
    EXPECT_THAT(set, ElementsAre(Pair("dbname", c.value), Pair("host", c.value),
                                 Pair("password", c.value), Pair("port", "65535"),
                                 Pair("sslmode", "verify-full"), Pair("user", c.value)));
  }
}

}  // namespace
}  // namespace corvane::tavrin
