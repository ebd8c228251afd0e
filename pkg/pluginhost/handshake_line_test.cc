/*
 * Checks ParseHandshakeLine from both sides: good lines are compared field by field, broken ones
 * by the part of the error message that tells which field was at fault.
 */
#include "pkg/pluginhost/handshake_line.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace corvane::pluginhost {
namespace {

using ::testing::HasSubstr;

TEST(ParseHandshakeLineTest, ReadsSixAndSevenFields) {
  // The final bar opens a sixth, empty field, so the line is complete and its certificate is the
  // empty string.
  absl::StatusOr<Handshake> plain = ParseHandshakeLine("1|1|unix|/tmp/plugin42|grpc|\n");
  ASSERT_TRUE(plain.ok()) << plain.status();
  EXPECT_EQ(plain->core_version, 1);
  EXPECT_EQ(plain->app_version, 1);
  EXPECT_EQ(plain->address, "/tmp/plugin42");
  EXPECT_EQ(plain->server_certificate_der, "");
  EXPECT_FALSE(plain->multiplexing);

  // "AAEC/w" is the unpadded form of the bytes 00 01 02 ff.
  absl::StatusOr<Handshake> tls = ParseHandshakeLine("1|3|unix|/s|grpc|AAEC/w|true");
  ASSERT_TRUE(tls.ok()) << tls.status();
  EXPECT_EQ(tls->app_version, 3);
  // The length must be given: the first byte is 0, so a string made from the literal alone would
  // be empty.
  EXPECT_EQ(tls->server_certificate_der, std::string("\x00\x01\x02\xff", 4));
  EXPECT_TRUE(tls->multiplexing);
}

TEST(ParseHandshakeLineTest, RefusesMalformedLines) {
  // Each row departs from a good line in one place. The first lacks just the final bar, which
  // leaves five fields instead of six.
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"1|1|unix|/s|grpc", "want 6 or 7 fields, got 5"},
      {"1|1|unix|/s|grpc||true|x", "want 6 or 7 fields, got 8"},
      {"2|1|unix|/s|grpc|", "core protocol version"},
      {"1|x|unix|/s|grpc|", "application protocol version"},
      {"1|1|tcp|/s|grpc|", "network"},
      {"1|1|unix||grpc|", "address is empty"},
      {"1|1|unix|/s|netrpc|", "protocol"},
      {"1|1|unix|/s|grpc|not base64!", "server certificate"},
      {"1|1|unix|/s|grpc||yes", "multiplexing field"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<Handshake> parsed = ParseHandshakeLine(c.line);
    ASSERT_FALSE(parsed.ok()) << c.line;
    EXPECT_THAT(parsed.status().message(), HasSubstr(c.error)) << c.line;
  }
}

}  // namespace
}  // namespace corvane::pluginhost
