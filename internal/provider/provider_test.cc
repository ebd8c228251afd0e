// The provider's mapping and fault translation, and the service paths that
// answer before any database is opened.
#include "internal/provider/provider.h"

#include <cstdint>
#include <limits>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "internal/provider/page_token.h"
#include "internal/provider/testing/provider_test_server.h"
#include "internal/tavrin/pg_error.h"
#include "pkg/errors/errors.h"

namespace corvane::provider {
namespace {

namespace pb = corvane::plugin::v1;
using ::corvane::provider::testing::ExpectOnlyFault;
using ::corvane::provider::testing::ProviderTestServer;
using ::google::protobuf::util::MessageDifferencer;

// Message cannot be deduced from the text, so callers name it. A literal that does not parse
// records a failure showing the text, but the function still returns whatever was read, so the
// caller's comparison runs as well.
template <typename Message>
Message ParseText(const std::string& text) {
  Message message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// Each row is paired with the exact message it must become. The "tv" row carries 3 and 4 as its
// season and episode, yet its expected message has neither number, no media type and no ids.
TEST(RemoteStateTest, MapsRowsToItems) {
  // The microseconds check that the fraction of a second survives: 123456 us must come out as
  // nanos 123456000.
  const absl::Time watched = absl::FromUnixSeconds(1735787045) + absl::Microseconds(123456);
  struct Case {
    tavrin::RemoteWatch row;
    std::string want;
  } cases[] = {
      {{"movie:tmdb:603", "movie", "603", "The Matrix", 0, 0, 2, watched},
       R"pb(provider_item_key: "movie:tmdb:603"
            media {
              media_type: WATCH_SYNC_MEDIA_TYPE_MOVIE
              title: "The Matrix"
              external_ids { key: "tmdb" value: "603" }
            }
            watched {
              play_count: 2
              last_watched_at { seconds: 1735787045 nanos: 123456000 }
            })pb"},
      {{"episode:tmdb:1399:1:2", "episode", "1399", "The Kingsroad", 1, 2, 1, std::nullopt},
       R"pb(provider_item_key: "episode:tmdb:1399:1:2"
            media {
              media_type: WATCH_SYNC_MEDIA_TYPE_EPISODE
              title: "The Kingsroad"
              series_title: "The Kingsroad"
              series_external_ids { key: "tmdb" value: "1399" }
              season_number: 1
              episode_number: 2
            }
            watched { play_count: 1 })pb"},
      // An unknown media type keeps its identity only; huge counts clamp.
      {{"other:1", "tv", "1", "Show", 3, 4, int64_t{std::numeric_limits<int32_t>::max()} + 1,
        std::nullopt},
       R"pb(provider_item_key: "other:1"
            media { title: "Show" }
            watched { play_count: 2147483647 })pb"},
      {{"movie:tmdb:1", "movie", "1", "Old", 0, 0, std::numeric_limits<int64_t>::max(),
        absl::FromUnixSeconds(-1) + absl::Milliseconds(250)},
       R"pb(provider_item_key: "movie:tmdb:1"
            media {
              media_type: WATCH_SYNC_MEDIA_TYPE_MOVIE
              title: "Old"
              external_ids { key: "tmdb" value: "1" }
            }
            watched {
              play_count: 2147483647
              last_watched_at { seconds: -1 nanos: 250000000 }
            })pb"},
  };
  // Two expected values are easy to misread. A count of 2147483647 + 1 must stop at 2147483647
  // instead of wrapping negative. A time of -1 s + 250 ms is seconds -1 with nanos 250000000,
  // because nanos count forward even before the epoch.
  for (const Case& c : cases) {
    pb::DezerOzazRemoteState got = remoteState(c.row);
    pb::DezerOzazRemoteState want = ParseText<pb::DezerOzazRemoteState>(c.want);
    // Equals also compares which fields are present, so a row without a time must leave
    // last_watched_at unset. A zero timestamp there would fail.
    EXPECT_TRUE(MessageDifferencer::Equals(got, want))
        << "got: " << got.ShortDebugString() << "\nwant: " << want.ShortDebugString();
    // Every listed item says it was watched, even without a time.
    EXPECT_TRUE(got.has_watched());
  }
}

// Two SQLSTATEs have faults of their own, 28P01 and 42501, here under one and two layers of
// wrapping. The missing table (42P01), the refused connection and the passed deadline all share
// the temporary fault.
TEST(DatabaseFaultTest, FindsSqlStateAnywhereInTheChain) {
  // The message text holds only a literal "x" for the code. The real SQLSTATE is attached as a
  // cause, so a mapping that parsed the text instead would fail these cases.
  auto pg_error = [](absl::string_view sqlstate) {
    return errors::WithCause(errors::New("ERROR: something (SQLSTATE x)"), tavrin::kSqlStateCause,
                             sqlstate);
  };
  struct Case {
    absl::Status error;
    pb::DezerOzazFaultCode code;
    std::string message;
  } cases[] = {
      {errors::Wrap(pg_error("28P01"), "connect to PostgreSQL"),
       pb::WATCH_SYNC_FAULT_CODE_INVALID_CREDENTIAL,
       "Tavrin rejected the read-only PostgreSQL password"},
      {errors::Wrap(errors::Wrap(pg_error("42501"), "check column public.app_item.id"), "outer"),
       pb::WATCH_SYNC_FAULT_CODE_PERMISSION_DENIED,
       "The Tavrin PostgreSQL role lacks required read access"},
      {pg_error("42P01"), pb::WATCH_SYNC_FAULT_CODE_TEMPORARY,
       "Tavrin PostgreSQL is temporarily unavailable or its schema is incompatible"},
      {errors::Wrap(errors::FromErrno(ECONNREFUSED), "connect to PostgreSQL"),
       pb::WATCH_SYNC_FAULT_CODE_TEMPORARY,
       "Tavrin PostgreSQL is temporarily unavailable or its schema is incompatible"},
      {errors::New("deadline exceeded", absl::StatusCode::kDeadlineExceeded),
       pb::WATCH_SYNC_FAULT_CODE_TEMPORARY,
       "Tavrin PostgreSQL is temporarily unavailable or its schema is incompatible"},
  };
  for (const Case& c : cases) {
    pb::DezerOzazFault fault = databaseFault(c.error);
    EXPECT_EQ(fault.code(), c.code) << c.error;
    // The message is compared whole, so wrapped detail such as "check column public.app_item.id"
    // must not reach the caller through it.
    EXPECT_EQ(fault.safe_message(), c.message) << c.error;
    // Holds for the temporary faults too: none of them suggests a time to wait.
    EXPECT_FALSE(fault.has_retry_after());
  }
}

TEST(AccountTest, DescribesTheTrackerUser) {
  pb::DezerOzazAccount got = account(42);
  EXPECT_TRUE(MessageDifferencer::Equals(got, ParseText<pb::DezerOzazAccount>(
                                                  R"pb(external_subject: "tavrin:42"
                                                       username: "Tavrin user 42"
                                                       display_name: "Tavrin user 42")pb")))
      << got.ShortDebugString();
  // The largest id must appear with all 19 digits; passing it through a narrower integer or a
  // double would change them.
  EXPECT_EQ(account(std::numeric_limits<int64_t>::max()).external_subject(),
            "tavrin:9223372036854775807");
}

// Settings that name no reachable database: these tests end before it.
pb::DezerOzazAuthenticatedContext Profile(absl::string_view capability_id,
                                          const std::map<std::string, std::string>& values,
                                          absl::string_view password) {
  // With no values the loop never touches provider_config, so that field stays unset instead of
  // being present and empty.
  pb::DezerOzazAuthenticatedContext context;
  context.set_capability_id(std::string(capability_id));
  for (const auto& [key, value] : values) {
    (*context.mutable_provider_config()->mutable_values())[key] = value;
  }
  // The password travels as the access token. CallEach reads it back from there to fill the API
  // key of ExchangeAPIKey.
  context.mutable_credentials()->set_access_token(std::string(password));
  return context;
}

// GoogleTest builds a new fixture for each test, so tests do not share a server, while the calls
// inside one test do.
class ServiceTest : public ::testing::Test {
 protected:
  ProviderTestServer server_;
};

TEST_F(ServiceTest, AuthorizationCodeMethodsAreUnimplemented) {
  {
    // A gRPC client context serves one call only, hence the separate block with its own context
    // for each method.
    grpc::ClientContext context;
    pb::DezerOzazExchangeCodeRequest request;
    request.set_capability_id("tavrin");
    request.set_authorization_code("code");
    pb::DezerOzazCredentialResponse response;
    grpc::Status status = server_.stub().ExchangeCode(&context, request, &response);
    // Here the refusal is the gRPC status itself. The other methods tested below answer with an OK
    // status and put their fault in the response.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "method ExchangeCode not implemented");
  }
  {
    grpc::ClientContext context;
    pb::DezerOzazInitAuthorizeRequest request;
    request.set_capability_id("tavrin");
    pb::DezerOzazInitAuthorizeResponse response;
    grpc::Status status = server_.stub().InitAuthorize(&context, request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "method InitAuthorize not implemented");
  }
}

TEST_F(ServiceTest, ApplyEventsAlwaysRefuses) {
  // The unknown and the empty capability get the same answer as the right one, so the refusal must
  // come ahead of the capability check that the other methods make first.
  for (absl::string_view capability : {"tavrin", "other", ""}) {
    grpc::ClientContext context;
    pb::DezerOzazApplyEventsRequest request;
    *request.mutable_context() = Profile(capability, {}, "secret");
    // One real event is sent, so the refusal cannot be put down to an empty request.
    request.add_events()->set_operation(pb::WATCH_SYNC_OPERATION_MARK_WATCHED);
    pb::DezerOzazApplyEventsResponse response;
    ASSERT_TRUE(server_.stub().ApplyEvents(&context, request, &response).ok());
    ExpectOnlyFault(response, pb::WATCH_SYNC_FAULT_CODE_INVALID_REQUEST,
                    "Tavrin export is disabled; this provider is import-only");
  }
}

// Each implemented method but ApplyEvents with one authenticated context;
// returns the fault it answered with (and checks it came alone).
pb::DezerOzazFault CallEach(ProviderTestServer& server, int method,
                            const pb::DezerOzazAuthenticatedContext& context) {
  grpc::ClientContext client;
  grpc::Status status;
  pb::DezerOzazFault fault;
  // Generic because the response types differ. The fault is copied out since each response ends
  // with its case. Passing the fault's own code and message leaves those two for the caller to
  // judge.
  auto only = [&fault](const auto& response) {
    fault = response.fault();
    ExpectOnlyFault(response, fault.code(), fault.safe_message());
  };
  // The numbers pair with the caller's loop over 0 to 3; 3, like any other number, lands in the
  // default case.
  switch (method) {
    case 0: {
      pb::DezerOzazExchangeAPIKeyRequest request;
      // This request has no authenticated context field, so the context is taken apart into
      // capability, settings and API key.
      request.set_capability_id(context.capability_id());
      *request.mutable_provider_config() = context.provider_config();
      request.set_api_key(context.credentials().access_token());
      pb::DezerOzazCredentialResponse response;
      status = server.stub().ExchangeAPIKey(&client, request, &response);
      only(response);
      break;
    }
    case 1: {
      pb::DezerOzazRefreshCredentialsRequest request;
      *request.mutable_context() = context;
      pb::DezerOzazCredentialResponse response;
      status = server.stub().RefreshCredentials(&client, request, &response);
      only(response);
      break;
    }
    case 2: {
      pb::DezerOzazGetAccountRequest request;
      *request.mutable_context() = context;
      pb::DezerOzazGetAccountResponse response;
      status = server.stub().GetAccount(&client, request, &response);
      only(response);
      break;
    }
    default: {
      pb::DezerOzazListRemoteStateRequest request;
      *request.mutable_context() = context;
      pb::DezerOzazListRemoteStateResponse response;
      status = server.stub().ListRemoteState(&client, request, &response);
      only(response);
      break;
    }
  }
  // Checked once for all four methods. EXPECT is needed here, since ASSERT returns without a value
  // and so cannot be used in a function that returns one.
  EXPECT_TRUE(status.ok()) << status.error_message();
  return fault;
}

TEST_F(ServiceTest, CapabilityAndSettingsFaultsComeFirstInEveryMethod) {
  // Combined with an empty password, these settings are wrong in three ways, so the message
  // received shows which check ran first: capability, then port, then user id, then password.
  const std::map<std::string, std::string> bad_everything = {{"tavrin.port", "54 32"},
                                                             {"tavrin.user_id", "0"}};
  struct Case {
    pb::DezerOzazAuthenticatedContext context;
    std::string message;
  } cases[] = {
      {Profile("Tavrin", bad_everything, ""), "unknown watch-sync capability"},
      {Profile(" tavrin", {}, "secret"), "unknown watch-sync capability"},
      {Profile("", {}, "secret"), "unknown watch-sync capability"},
      {Profile("tavrin", bad_everything, ""), "tavrin.port must be an integer between 1 and 65535"},
      {Profile("tavrin", {{"tavrin.user_id", "99999999999999999999"}}, ""),
       "tavrin.user_id must be a positive integer"},
      {Profile("tavrin", {}, " \t\u3000"), "read-only PostgreSQL password is required"},
      // An absent context reads as an empty one.
      {pb::DezerOzazAuthenticatedContext(), "unknown watch-sync capability"},
  };
  // The capability must match exactly: "Tavrin" and " tavrin" are both unknown. The 20-digit user
  // id is beyond the int64 maximum of 9223372036854775807. A password made only of whitespace, the
  // wide space U+3000 included, counts as missing.
  for (const Case& c : cases) {
    for (int method = 0; method < 4; ++method) {
      pb::DezerOzazFault fault = CallEach(server_, method, c.context);
      EXPECT_EQ(fault.code(), pb::WATCH_SYNC_FAULT_CODE_INVALID_REQUEST) << method;
      EXPECT_EQ(fault.safe_message(), c.message) << method << " " << c.context.ShortDebugString();
    }
  }
}

TEST_F(ServiceTest, ListingOfOtherKindsAnswersWithoutSettings) {
  struct Case {
    std::string capability;
    // Held as plain ints so that a bare number such as 99 can be sent beside the named kinds.
    std::vector<int> kinds;
    bool empty_listing;
  } cases[] = {
      {"tavrin", {pb::WATCH_SYNC_REMOTE_STATE_KIND_PROGRESS}, true},
      {"tavrin", {pb::WATCH_SYNC_REMOTE_STATE_KIND_FAVORITE, 99}, true},
      {"tavrin", {pb::WATCH_SYNC_REMOTE_STATE_KIND_UNSPECIFIED}, true},
      {"other", {pb::WATCH_SYNC_REMOTE_STATE_KIND_PROGRESS}, false},
      // Watched state among others is a real listing: the settings count.
      {"tavrin",
       {pb::WATCH_SYNC_REMOTE_STATE_KIND_PROGRESS, pb::WATCH_SYNC_REMOTE_STATE_KIND_WATCHED},
       false},
  };
  // Every case carries port "0", no password and a bad page token. An empty listing without a
  // fault therefore shows that none of them was looked at.
  for (const Case& c : cases) {
    grpc::ClientContext context;
    pb::DezerOzazListRemoteStateRequest request;
    *request.mutable_context() = Profile(c.capability, {{"tavrin.port", "0"}}, "");
    for (int kind : c.kinds)
      request.add_state_kinds(static_cast<pb::DezerOzazRemoteStateKind>(kind));
    request.set_page_token("not a token");
    pb::DezerOzazListRemoteStateResponse response;
    absl::Time before = absl::Now();
    ASSERT_TRUE(server_.stub().ListRemoteState(&context, request, &response).ok());
    absl::Time after = absl::Now();
    // Only the presence of a fault matters for these cases; which one comes first is checked by
    // the tests of settings and page tokens.
    if (!c.empty_listing) {
      EXPECT_TRUE(response.has_fault()) << response.ShortDebugString();
      continue;
    }
    EXPECT_FALSE(response.has_fault());
    EXPECT_EQ(response.items_size(), 0);
    EXPECT_TRUE(response.next_page_token().empty());
    EXPECT_TRUE(response.complete_snapshot());
    absl::Time cursor;
    std::string error;
    // Must stop the test on failure: the checks below use the parsed cursor, and back() needs a
    // string that is not empty.
    ASSERT_TRUE(absl::ParseTime(absl::RFC3339_full, response.next_cursor(), &cursor, &error))
        << response.next_cursor();
    // Parsing would also accept a numeric offset, so the UTC suffix is checked separately.
    EXPECT_EQ(response.next_cursor().back(), 'Z');
    // absl::Time can hold fractions of a nanosecond, which a cursor written in whole nanoseconds
    // loses. Without the floor, a cursor taken at the same instant could read as earlier than the
    // start.
    EXPECT_GE(cursor,
              absl::Floor(before - absl::UnixEpoch(), absl::Nanoseconds(1)) + absl::UnixEpoch());
    // Needs no rounding, since cutting digits off only makes the cursor earlier.
    EXPECT_LE(cursor, after);
  }
}

TEST_F(ServiceTest, PageTokenFaultsComeBeforeTheDatabase) {
  // Encoding accepts a cutoff ten minutes ahead, or value() would end the test here; it is the
  // listing call that must refuse it.
  const std::string ahead =
      encodePageToken({absl::Now() + absl::Minutes(10), 0}, "movie:tmdb:1").value();
  // Well formed with a current cutoff, so the one character appended to it below is all that makes
  // it invalid.
  const std::string good = encodePageToken({absl::Now(), 0}, "movie:tmdb:1").value();
  struct Case {
    std::string token, message;
  } cases[] = {
      {good + "=", "page token is invalid"},
      {"e30", "page token is invalid"},  // {}
      {ahead, "page token cutoff is invalid"},
  };
  for (const Case& c : cases) {
    grpc::ClientContext context;
    pb::DezerOzazListRemoteStateRequest request;
    // No database listens here; a token fault must come first.
    *request.mutable_context() =
        Profile("tavrin", {{"tavrin.host", "127.0.0.1"}, {"tavrin.port", "1"}}, "pw");
    request.set_page_token(c.token);
    pb::DezerOzazListRemoteStateResponse response;
    ASSERT_TRUE(server_.stub().ListRemoteState(&context, request, &response).ok());
    // The code tells the order too: a refused connection maps to the temporary fault, so an
    // invalid request means the token was judged before any connection was tried.
    ExpectOnlyFault(response, pb::WATCH_SYNC_FAULT_CODE_INVALID_REQUEST, c.message);
  }
}

}  // namespace
}  // namespace corvane::provider
