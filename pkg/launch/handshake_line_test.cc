/*
 * Pins the handshake line's format from both directions: literal lines go through
 * ParseHandshakeLine, structs through FormatHandshakeLine, and a round trip joins the two. The
 * literals are needed because a mistake shared by writer and reader would survive the round trip.
 * Refusals are told apart by a fragment of the status message.
 */
#include "pkg/launch/handshake_line.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace corvane::launch {
namespace {

using ::testing::HasSubstr;

TEST(ParseHandshakeLineTest, ReadsSixAndSevenFields) {
  // The bar after grpc opens an empty sixth field, and the newline at the end must not become part
  // of it.
  absl::StatusOr<HandshakeLine> plain = ParseHandshakeLine("1|1|unix|/tmp/plugin42|grpc|\n");
  ASSERT_TRUE(plain.ok()) << plain.status();
  EXPECT_EQ(plain->core_version, 1);
  EXPECT_EQ(plain->app_version, 1);
  EXPECT_EQ(plain->address, "/tmp/plugin42");
  EXPECT_EQ(plain->server_certificate_der, "");
  EXPECT_FALSE(plain->multiplexing_supported);

  // "AAEC/w" is the unpadded form of the bytes 00 01 02 ff.
  absl::StatusOr<HandshakeLine> tls = ParseHandshakeLine("1|3|unix|/s|grpc|AAEC/w|true");
  ASSERT_TRUE(tls.ok()) << tls.status();
  EXPECT_EQ(tls->app_version, 3);
  // The length is given because the bytes begin with a NUL, which would end a plain C string at
  // once.
  EXPECT_EQ(tls->server_certificate_der, std::string("\x00\x01\x02\xff", 4));
  EXPECT_TRUE(tls->multiplexing_supported);
}

TEST(ParseHandshakeLineTest, RefusesMalformedLines) {
  // The first two rows break the field count; each later row spoils one field of an otherwise
  // valid line, so the expected fragment shows which check refused it.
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
    absl::StatusOr<HandshakeLine> parsed = ParseHandshakeLine(c.line);
    ASSERT_FALSE(parsed.ok()) << c.line;
    EXPECT_THAT(parsed.status().message(), HasSubstr(c.error)) << c.line;
  }
}

TEST(HandshakeLineTest, WhatOneSideWritesTheOtherReads) {
  const HandshakeLine lines[] = {
      {.app_version = 1, .address = "/tmp/plugin7"},
      {.app_version = 1,
       .address = "/tmp/d/plugin1",
       .server_certificate_der = std::string("\x30\x82\x01\x00\xff", 5),
       .multiplexing_supported = true},
      // Each length modulo 3, so that each padding is dropped and restored.
      {.app_version = 2, .address = "/s", .server_certificate_der = "a"},
      {.app_version = 2, .address = "/s", .server_certificate_der = "ab"},
      {.app_version = 2, .address = "/s", .server_certificate_der = "abc"},
  };
  for (const HandshakeLine& line : lines) {
    const std::string text = FormatHandshakeLine(line);
    // Padded base64 of one byte ends in two equals signs and of two bytes in one; the addresses
    // contain none that could confuse the check.
    EXPECT_EQ(text.find('='), std::string::npos) << text;
    absl::StatusOr<HandshakeLine> read = ParseHandshakeLine(text);
    ASSERT_TRUE(read.ok()) << text << ": " << read.status();
    EXPECT_EQ(read->core_version, line.core_version);
    EXPECT_EQ(read->app_version, line.app_version);
    EXPECT_EQ(read->network, line.network);
    EXPECT_EQ(read->address, line.address);
    EXPECT_EQ(read->protocol, line.protocol);
    EXPECT_EQ(read->server_certificate_der, line.server_certificate_der);
    EXPECT_EQ(read->multiplexing_supported, line.multiplexing_supported);
  }
}

TEST(HandshakeLineTest, WritesSixFieldsAndTheOptionalSeventh) {
  // With no certificate the sixth field is empty but its bar stays, and without multiplexing the
  // seventh field is left out rather than written as false.
  EXPECT_EQ(FormatHandshakeLine({.app_version = 1, .address = "/tmp/plugin7"}),
            "1|1|unix|/tmp/plugin7|grpc|\n");
  EXPECT_EQ(FormatHandshakeLine({.app_version = 1,
                                 .address = "/s",
                                 .server_certificate_der = std::string("\x00\x01\x02\xff", 4),
                                 .multiplexing_supported = true}),
            "1|1|unix|/s|grpc|AAEC/w|true\n");
}

TEST(Base64NoPaddingTest, DropsOnlyThePadding) {
  EXPECT_EQ(Base64NoPadding(""), "");
  EXPECT_EQ(Base64NoPadding("a"), "YQ");
  EXPECT_EQ(Base64NoPadding("ab"), "YWI");
  EXPECT_EQ(Base64NoPadding("abc"), "YWJj");
  // The bits 11111011 11111111 split into 62, 63 and 60; the first two pick the characters in
  // which the standard and URL-safe alphabets differ.
  EXPECT_EQ(Base64NoPadding(std::string("\xfb\xff", 2)), "+/8");
}

}  // namespace
}  // namespace corvane::launch
