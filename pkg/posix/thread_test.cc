/*
 * Checks the thread starters from both sides: starts that work and starts refused through the
 * testing hook. The first test runs a joinable and then a detached body and shows that each ran.
 * The second installs a predicate that refuses by job name, tries three starts under it, clears
 * it, and only then looks at the results.
 */
#include "pkg/posix/thread.h"

#include <memory>
#include <string>

#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"
#include "pkg/errors/errors.h"

namespace corvane::posix {
namespace {

TEST(StartThreadTest, RunsTheBodyOnANewThread) {
  std::thread::id ran_on;
  absl::StatusOr<std::thread> thread =
      StartThread("worker", [&ran_on] { ran_on = std::this_thread::get_id(); });
  ASSERT_TRUE(thread.ok()) << thread.status();
  // Read before join(), which leaves the std::thread with the id of no thread.
  const std::thread::id id = thread->get_id();
  thread->join();
  EXPECT_EQ(ran_on, id);
  EXPECT_NE(ran_on, std::this_thread::get_id());

  absl::Notification detached_ran;
  ASSERT_TRUE(StartDetached("detached worker", [&] { detached_ran.Notify(); }).ok());
  EXPECT_TRUE(detached_ran.WaitForNotificationWithTimeout(absl::Seconds(30)));
}

// A refused start is a status naming the job, and what the body owned is
// released, not leaked with a thread that never ran.
TEST(StartThreadTest, RefusedStartIsAStatusAndReleasesTheBody) {
  FailThreadStartsForTesting([](absl::string_view what) { return what == "refused worker"; });
  auto owned = std::make_shared<int>(0);
  // The weak pointer sees the int without keeping it alive, so it expires only once the refused
  // body is destroyed.
  std::weak_ptr<int> watch = owned;
  bool ran = false;
  absl::StatusOr<std::thread> refused =
      StartThread("refused worker", [owned = std::move(owned), &ran] { ran = true; });
  absl::Status refused_detached = StartDetached("refused worker", [&ran] { ran = true; });
  absl::StatusOr<std::thread> other = StartThread("other worker", [] {});
  // Cleared before the first ASSERT, since a failing one returns at once and would leave the
  // refusal set for later tests.
  FailThreadStartsForTesting(nullptr);

  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(refused.status().message().substr(0, 21), "start refused worker:");
  EXPECT_EQ(errors::FindCause(refused.status(), errors::kErrnoCause), std::to_string(EAGAIN));
  EXPECT_EQ(refused_detached.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(ran);
  ASSERT_TRUE(other.ok()) << other.status();
  other->join();
}

}  // namespace
}  // namespace corvane::posix
