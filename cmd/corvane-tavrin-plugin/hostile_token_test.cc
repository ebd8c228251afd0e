// Page tokens built to cost the plug-in memory, sent to the executable
// launched as the host launches it: each gets "page token is invalid", and
// many at once leave its resident memory small. No database is involved:
// a token is judged before the store is opened.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "cmd/corvane-tavrin-plugin/testing/system_testing.h"
#include "gtest/gtest.h"
#include "internal/tavrin/config.h"

namespace corvane::systemtest {
namespace {

// About 3.9 MB of token, within the host's 4 MiB message limit: a valid
// start, then an array nested 2.9 million deep that never closes.
std::string NestedToken() {
  return absl::WebSafeBase64Escape(
      absl::StrCat(R"({"cutoff":"2025-01-02T03:04:05Z","after":"movie:tmdb:1","x":)",
                   std::string(2'900'000, '[')));
}

TEST(HostileTokenTest, SixteenNestedTokensAtOnceCostLittleMemory) {
  constexpr int kCalls = 16;
  std::unique_ptr<Plugin> plugin = Plugin::Start();
  ASSERT_NE(plugin, nullptr);
  absl::StatusOr<ProcessStats> before = StatsOf(plugin->pid());
  ASSERT_TRUE(before.ok()) << before.status();

  tavrin::Config config;
  config.Host = "127.0.0.1";
  config.Port = ClosedLoopbackPort();
  config.Password = "secret";
  config.UserID = 1;
  const pb::DezerOzazListRemoteStateRequest request =
      ListRequest(ProfileFor(config), NestedToken());
  ASSERT_GT(request.ByteSizeLong(), 3'800'000u);
  std::vector<pb::DezerOzazListRemoteStateResponse> responses(kCalls);
  std::vector<grpc::Status> statuses(kCalls);
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.emplace_back([&, i] { statuses[i] = List(plugin->provider(), request, &responses[i]); });
  }
  for (std::thread& call : calls) call.join();
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(statuses[i].ok()) << statuses[i].error_message();
    ExpectOnlyFault(responses[i], pb::WATCH_SYNC_FAULT_CODE_INVALID_REQUEST,
                    "page token is invalid");
  }

  absl::StatusOr<ProcessStats> after = StatsOf(plugin->pid());
  ASSERT_TRUE(after.ok()) << after.status();
  std::printf(
      "[ measured ] %d concurrent nested tokens of %zu bytes: peak resident %lld KiB "
      "(from %lld KiB), %lld KiB afterwards\n",
      kCalls, request.page_token().size(), static_cast<long long>(after->peak_resident_kib),
      static_cast<long long>(before->resident_kib), static_cast<long long>(after->resident_kib));
  // gRPC holds each request while its call runs (16 x 3.9 MB and its
  // buffers); reading the tokens must add next to nothing to that.
  if (!kSanitized) {
    EXPECT_LT(after->peak_resident_kib, 100 << 10);
  }
  plugin->ExpectCleanShutdown();
}

}  // namespace
}  // namespace corvane::systemtest
