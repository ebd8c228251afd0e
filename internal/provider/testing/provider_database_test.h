// Test support: the provider through gRPC against a real PostgreSQL shaped
// like Tavrin's, served in-process and in the plug-in executable launched as
// the host launches it (when the test target defines CORVANE_TAVRIN_PLUGIN),
// and the items a listing should hold. Instantiate ProviderDatabaseTest with
// both Transport values.
#ifndef CORVANE_INTERNAL_PROVIDER_TESTING_PROVIDER_DATABASE_TEST_H_
#define CORVANE_INTERNAL_PROVIDER_TESTING_PROVIDER_DATABASE_TEST_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "google/protobuf/util/message_differencer.h"
#include "google/protobuf/util/time_util.h"
#include "gtest/gtest.h"
#include "internal/provider/page_token.h"
#include "internal/provider/testing/launched_provider.h"
#include "internal/provider/testing/provider_test_server.h"
#include "internal/tavrin/testing/testdb.h"

namespace corvane::provider::testing {

namespace pb = corvane::plugin::v1;
using ::google::protobuf::util::MessageDifferencer;

// When the watches of the listing tests ended: 2024-06-10.
inline const absl::Time kWatchedAt = absl::FromUnixSeconds(1718000000) + absl::Microseconds(123456);

// Builds the state expected for one movie: id "603" gives the key "movie:tmdb:603" and the
// external id tmdb=603. Without `last` the timestamp stays unset, which a message comparison tells
// apart from a timestamp of zero.
inline pb::DezerOzazRemoteState MovieItem(absl::string_view tmdb_id, absl::string_view title,
                                          int play_count, std::optional<absl::Time> last) {
  pb::DezerOzazRemoteState item;
  item.set_provider_item_key(absl::StrCat("movie:tmdb:", tmdb_id));
  item.mutable_media()->set_media_type(pb::WATCH_SYNC_MEDIA_TYPE_MOVIE);
  item.mutable_media()->set_title(std::string(title));
  (*item.mutable_media()->mutable_external_ids())["tmdb"] = std::string(tmdb_id);
  item.mutable_watched()->set_play_count(play_count);
  if (last) {
    *item.mutable_watched()->mutable_last_watched_at() =
        google::protobuf::util::TimeUtil::NanosecondsToTimestamp(absl::ToUnixNanos(*last));
  }
  return item;
}

// Starts from MovieItem and replaces what differs for an episode. Series "1399", season 2, episode
// 5 gives the key "episode:tmdb:1399:2:5"; the title stands both as the media title and as the
// series title.
inline pb::DezerOzazRemoteState EpisodeItem(absl::string_view series_id, absl::string_view title,
                                            int season, int episode, int play_count,
                                            std::optional<absl::Time> last) {
  pb::DezerOzazRemoteState item = MovieItem(series_id, title, play_count, last);
  item.set_provider_item_key(absl::StrCat("episode:tmdb:", series_id, ":", season, ":", episode));
  pb::DezerOzazMedia* media = item.mutable_media();
  // MovieItem filed the series id as the item's own id. It has to go, as it belongs under the
  // series ids and a leftover entry would fail an exact comparison.
  media->clear_external_ids();
  media->set_media_type(pb::WATCH_SYNC_MEDIA_TYPE_EPISODE);
  media->set_series_title(std::string(title));
  (*media->mutable_series_external_ids())["tmdb"] = std::string(series_id);
  media->set_season_number(season);
  media->set_episode_number(episode);
  return item;
}

// Compares position by position, so order counts as well as content.
inline void ExpectSameItems(const std::vector<pb::DezerOzazRemoteState>& got,
                            const std::vector<pb::DezerOzazRemoteState>& want) {
  // A fatal check, as the loop indexes both vectors by the size of `got`. It leaves only this
  // helper: the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(MessageDifferencer::Equals(got[i], want[i]))
        << "item " << i << "\ngot:  " << got[i].ShortDebugString()
        << "\nwant: " << want[i].ShortDebugString();
  }
}

enum class Transport { kInProcess, kExecutable };

// Runs each test body once per instantiated Transport against the same kind of database. SetUp
// chooses the endpoint, the helpers reach the provider only through its stub, and TearDown makes
// extra checks for a launched plug-in.
class ProviderDatabaseTest : public tavrin::testing::TavrinDatabaseTest,
                             public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override {
    TavrinDatabaseTest::SetUp();
    if (GetParam() == Transport::kInProcess) {
      endpoint_ = std::make_unique<ProviderTestServer>();
      return;
    }
#ifdef CORVANE_TAVRIN_PLUGIN
    endpoint_ = LaunchedProvider::Start(CORVANE_TAVRIN_PLUGIN);
    // Start has already reported the cause. The fatal failure here keeps the test body from
    // running with a null endpoint.
    ASSERT_NE(endpoint_, nullptr);
#else
    // Skipping in SetUp also skips the test body, but TearDown still runs, then with a null
    // endpoint_.
    GTEST_SKIP() << "the plug-in executable is not part of this build";
#endif
  }

  void TearDown() override {
    // The cast gives null for the in-process server and for an endpoint that was never set, so
    // both pass through without checks.
    if (auto* launched = dynamic_cast<LaunchedProvider*>(endpoint_.get())) {
      auto [status, stderr_text] = launched->Stop(stop_within_);
      // An error in place of an exit status, as when the plug-in outlives the wait, becomes -1 and
      // fails like a nonzero exit.
      EXPECT_EQ(status.value_or(-1), 0) << status.status();
      // Whatever the plug-in logged, the password is not in it.
      EXPECT_EQ(stderr_text.find(db().read_only_password()), std::string::npos) << stderr_text;
    }
  }

  tavrin::Config ConfigFor(int64_t user_id) { return db().ReadOnlyConfig(user_id); }

  // How soon after the host's Shutdown the launched plug-in has ended.
  absl::Duration stop_within_ = pluginhost::PluginHost::kShutdownWait;

  // Checks only that the call itself succeeded. A fault inside the response is left for the test
  // to judge.
  pb::DezerOzazCredentialResponse exchange(const tavrin::Config& config,
                                           absl::string_view api_key) {
    grpc::ClientContext context;
    pb::DezerOzazExchangeAPIKeyRequest request;
    request.set_capability_id("tavrin");
    *request.mutable_provider_config() = SettingsFor(config);
    request.set_api_key(std::string(api_key));
    pb::DezerOzazCredentialResponse response;
    grpc::Status status = endpoint_->stub().ExchangeAPIKey(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  }

  pb::DezerOzazListRemoteStateResponse ListProfilePage(
      const pb::DezerOzazAuthenticatedContext& profile, const std::string& token, int page_size) {
    return ListPage(*endpoint_, profile, token, page_size);
  }

  // A whole listing, page by page, checking what every page promises.
  std::vector<pb::DezerOzazRemoteState> ListAll(const pb::DezerOzazAuthenticatedContext& profile,
                                                int page_size) {
    // The page size expected to apply: 1 to 100 count as given, anything else as 100. So 0 and 101
    // both allow up to 100 items, and 25 allows 25.
    const int limit = page_size >= 1 && page_size <= 100 ? page_size : 100;
    std::vector<pb::DezerOzazRemoteState> items;
    std::string token;
    std::optional<Instant> cutoff;
    // The bound turns a listing whose tokens never end into a test failure instead of a hang.
    for (int page = 0; page < 1000; ++page) {
      pb::DezerOzazListRemoteStateResponse response = ListProfilePage(profile, token, page_size);
      EXPECT_FALSE(response.has_fault()) << response.fault().ShortDebugString();
      EXPECT_TRUE(response.complete_snapshot());
      EXPECT_LE(response.items_size(), limit);
      EXPECT_LE(response.ByteSizeLong(), kMaxPageBytes);
      items.insert(items.end(), response.items().begin(), response.items().end());
      if (response.next_page_token().empty()) {
        EXPECT_FALSE(response.next_cursor().empty());
        // The last page reports the cutoff that the first page took.
        if (cutoff) {
          // `cutoff` is empty when the first page is also the last, as there was no token to take
          // it from.
          EXPECT_EQ(response.next_cursor(), FormatInstant(*cutoff));
        }
        return items;
      }
      // A page may end early to stay within its byte budget, never empty.
      EXPECT_GE(response.items_size(), 1);
      EXPECT_TRUE(response.next_cursor().empty());
      absl::StatusOr<pageToken> next = decodePageToken(response.next_page_token(), absl::Now());
      EXPECT_TRUE(next.ok()) << next.status();
      // EXPECT_TRUE does not stop the function, and reading a failed result below would crash.
      // Leaving the loop also records the failure after it.
      if (!next.ok()) break;
      // The token must resume right after the last item of this page; any other key would skip
      // items or repeat them.
      EXPECT_EQ(next->After, response.items().rbegin()->provider_item_key());
      // From the second page on, the token must carry the cutoff of the one before, so that all
      // pages describe the same moment.
      if (cutoff) {
        EXPECT_EQ(next->Cutoff, *cutoff);
      }
      cutoff = next->Cutoff;
      token = response.next_page_token();
    }
    ADD_FAILURE() << "listing did not end";
    return items;
  }

  // Null until SetUp sets it, and still null in a skipped test.
  std::unique_ptr<ProviderEndpoint> endpoint_;
};

// The test names of the two transports, for INSTANTIATE_TEST_SUITE_P.
inline std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::kInProcess ? "InProcess" : "Executable";
}

}  // namespace corvane::provider::testing

#endif  // CORVANE_INTERNAL_PROVIDER_TESTING_PROVIDER_DATABASE_TEST_H_
