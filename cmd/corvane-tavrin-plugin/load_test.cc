// The plug-in executable, launched as the host launches it, under load:
// more concurrent listings than the database lets its role connect, and
// many thousands of calls in a row. Runs under scripts/with-postgres.
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/corvane-tavrin-plugin/testing/system_testing.h"
#include "gtest/gtest.h"
#include "internal/tavrin/testing/testdb.h"

namespace corvane::systemtest {
namespace {

using tavrin::testing::TestDatabase;

constexpr int kWatched = 25;

class LoadTest : public tavrin::testing::TavrinDatabaseTest {
 protected:
  void SetUp() override {
    TavrinDatabaseTest::SetUp();
    const int64_t user = db().AddUser("alice");
    for (int i = 0; i < kWatched; ++i) {
      db().WatchMovie(user, db().AddMovie(absl::StrCat(1000 + i), "Movie"));
    }
    profile_ = ProfileFor(db().ReadOnlyConfig(user));
  }

  // Waits until the plug-in has at most `limit`'s descriptors and threads
  // (threads with `thread_slack` more); what it has then.
  ProcessStats SettlesTo(Plugin& plugin, const ProcessStats& limit, int thread_slack) {
    absl::StatusOr<ProcessStats> now;
    Eventually(
        [&] {
          now = StatsOf(plugin.pid());
          return now.ok() && now->descriptors <= limit.descriptors &&
                 now->threads <= limit.threads + thread_slack;
        },
        absl::Seconds(15));
    EXPECT_TRUE(now.ok()) << now.status();
    return now.value_or(ProcessStats{});
  }

  pb::DezerOzazAuthenticatedContext profile_;
};

TEST_F(LoadTest, SixtyFourListingsAgainstARoleLimitedToTwentyConnections) {
  ASSERT_TRUE(db().Exec(absl::StrCat("ALTER ROLE ", TestDatabase::Identifier(db().read_only_role()),
                                     " CONNECTION LIMIT 20"))
                  .ok());
  // Each page holds its connection for a second, so the calls overlap.
  ASSERT_TRUE(SlowDownMovieReads(db(), 1).ok());
  std::unique_ptr<Plugin> plugin = Plugin::Start();
  ASSERT_NE(plugin, nullptr);
  pb::DezerOzazListRemoteStateResponse warm_up;
  ASSERT_TRUE(List(plugin->provider(), ListRequest(profile_), &warm_up).ok());
  ASSERT_EQ(warm_up.items_size(), kWatched) << warm_up.ShortDebugString();
  absl::StatusOr<ProcessStats> before = StatsOf(plugin->pid());
  ASSERT_TRUE(before.ok());

  constexpr int kCalls = 64;
  std::vector<grpc::Status> statuses(kCalls);
  std::vector<pb::DezerOzazListRemoteStateResponse> responses(kCalls);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i) {
      threads.emplace_back(
          [&, i] { statuses[i] = List(plugin->provider(), ListRequest(profile_), &responses[i]); });
    }
    for (std::thread& thread : threads) thread.join();
  }
  int listed = 0, refused = 0;
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(statuses[i].ok()) << statuses[i].error_message();
    if (responses[i].has_fault()) {
      ExpectOnlyFault(responses[i], pb::WATCH_SYNC_FAULT_CODE_TEMPORARY, kTemporaryMessage);
      ++refused;
    } else {
      EXPECT_EQ(responses[i].items_size(), kWatched);
      ++listed;
    }
  }
  EXPECT_GT(listed, 0);
  // The plug-in's own cap on connections lies below the role's limit: the
  // calls wait their turn rather than being refused by the server.
  EXPECT_EQ(refused, 0) << "the plug-in opened more connections than its cap";

  EXPECT_TRUE(Eventually([&] { return SessionsOfReadOnlyRole(db()) == 0; }, absl::Seconds(10)));
  // The gRPC runtime may keep a few more idle threads after a burst.
  const ProcessStats after = SettlesTo(*plugin, *before, /*thread_slack=*/4);
  EXPECT_LE(after.descriptors, before->descriptors);
  EXPECT_LE(after.threads, before->threads + 4);
  plugin->ExpectCleanShutdown();
}

TEST_F(LoadTest, TenThousandCallsInARowLeaveMemoryAndDescriptorsFlat) {
  std::unique_ptr<Plugin> plugin = Plugin::Start();
  ASSERT_NE(plugin, nullptr);
  const pb::DezerOzazListRemoteStateRequest listing = ListRequest(profile_, "", 10);
  pb::DezerOzazListRemoteStateRequest progress_only = listing;
  progress_only.add_state_kinds(pb::WATCH_SYNC_REMOTE_STATE_KIND_PROGRESS);

  // Cheap calls, with a real listing every hundredth and a new connection
  // every five hundredth.
  std::shared_ptr<grpc::Channel> channel = plugin->host().channel();
  auto calls = [&](int from, int to) {
    std::unique_ptr<pb::DezerOzazProvider::Stub> provider;
    std::unique_ptr<pb::Runtime::Stub> runtime;
    for (int i = from; i < to; ++i) {
      if (provider == nullptr || i % 500 == 0) {
        absl::StatusOr<std::shared_ptr<grpc::Channel>> fresh = plugin->host().NewChannel();
        ASSERT_TRUE(fresh.ok()) << fresh.status();
        channel = *std::move(fresh);
        provider = pb::DezerOzazProvider::NewStub(channel);
        runtime = pb::Runtime::NewStub(channel);
      }
      grpc::ClientContext context;
      context.set_deadline(absl::ToChronoTime(absl::Now() + absl::Seconds(30)));
      if (i % 2 == 1) {
        pb::GetManifestResponse manifest;
        ASSERT_TRUE(runtime->GetManifest(&context, pb::GetManifestRequest(), &manifest).ok()) << i;
        continue;
      }
      const bool real = i % 100 == 0;
      pb::DezerOzazListRemoteStateResponse response;
      ASSERT_TRUE(
          provider->ListRemoteState(&context, real ? listing : progress_only, &response).ok())
          << i;
      ASSERT_FALSE(response.has_fault()) << i << ": " << response.ShortDebugString();
      ASSERT_EQ(response.items_size(), real ? 10 : 0) << i;
    }
  };

  calls(0, 1000);
  channel.reset();
  absl::StatusOr<ProcessStats> warm = StatsOf(plugin->pid());
  ASSERT_TRUE(warm.ok());
  calls(1000, 10000);
  channel.reset();
  // Connections of dropped channels close a moment later.
  const ProcessStats end = SettlesTo(*plugin, *warm, /*thread_slack=*/2);
  EXPECT_LE(end.descriptors, warm->descriptors);
  EXPECT_LE(end.threads, warm->threads + 2);
  // Nine thousand calls: a leak of a few hundred bytes a call shows.
  if (!kSanitized) {
    EXPECT_LE(end.resident_kib, warm->resident_kib + 4096)
        << "resident " << warm->resident_kib << " KiB after warm-up, " << end.resident_kib
        << " KiB at the end";
  }
  EXPECT_EQ(SessionsOfReadOnlyRole(db()), 0);
  plugin->ExpectCleanShutdown();
}

}  // namespace
}  // namespace corvane::systemtest
