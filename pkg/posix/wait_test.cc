/*
 * Exercises the waits against real pipes, signals and resource limits. A table covers the ready,
 * woken and timed-out endings, and further tests cover hang-ups, interruptions, a poll(2) the
 * kernel refuses and failures injected by a test function. Several waits have no deadline, so a
 * missed event there shows as a hang, not as a failed check. The signal handler and the injected
 * failure are process-wide, so the tests that set them also put them back.
 */
#include "pkg/posix/wait.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "pkg/errors/errors.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::posix {
namespace {

// A pipe whose ends close with it. Unfilled, its read end does not become ready while write_end is
// open; after Fill() one byte stays unread, so it keeps reporting POLLIN.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  void Fill() { ASSERT_EQ(::write(write_end.get(), "x", 1), 1); }
  UniqueFd read_end;
  UniqueFd write_end;
};

TEST(WaitTest, TellsWhatEndedIt) {
  struct Case {
    const char* name;
    bool data;
    bool wake;
    absl::Duration deadline;  // from now; InfiniteDuration: none
    bool want_woken;
    bool want_timed_out;
  };
  const Case cases[] = {
      {"ready", true, false, absl::InfiniteDuration(), false, false},
      {"ready, deadline already past", true, false, -absl::Seconds(1), false, false},
      {"nothing ready, deadline already past", false, false, -absl::Seconds(1), false, true},
      {"nothing ready until the deadline", false, false, absl::Milliseconds(30), false, true},
      {"woken", false, true, absl::InfiniteDuration(), true, false},
      {"woken while ready", true, true, absl::InfiniteDuration(), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe idle, watched, wake;
    if (c.data) watched.Fill();
    if (c.wake) wake.Fill();
    // The idle pipe comes first, so a result copied to the wrong index shows up in the checks
    // below.
    pollfd fds[] = {{idle.read_end.get(), POLLIN, 0}, {watched.read_end.get(), POLLIN, 0}};
    const absl::Time deadline =
        c.deadline == absl::InfiniteDuration() ? absl::InfiniteFuture() : absl::Now() + c.deadline;
    absl::StatusOr<WaitResult> waited = Wait(fds, deadline, wake.read_end.get());
    ASSERT_TRUE(waited.ok()) << waited.status();
    EXPECT_EQ(waited->woken, c.want_woken);
    EXPECT_EQ(waited->timed_out, c.want_timed_out);
    if (c.want_timed_out) {
      // Catches a timeout rounded down, which would end the wait up to a millisecond early.
      EXPECT_GE(absl::Now(), deadline);
    }
    EXPECT_EQ(fds[0].revents, 0);
    EXPECT_EQ(fds[1].revents, c.data ? POLLIN : 0);
  }
}

TEST(WaitTest, HangUpCountsAsReadyAndNegativeEntriesAreIgnored) {
  Pipe pipe;
  // With no writer and no data left, the read end reports POLLHUP, though only POLLIN was asked
  // for.
  pipe.write_end.reset();
  pollfd fds[] = {{-1, POLLIN, 0}, {pipe.read_end.get(), POLLIN, 0}};
  absl::StatusOr<WaitResult> waited = Wait(fds, absl::InfiniteFuture());
  ASSERT_TRUE(waited.ok()) << waited.status();
  EXPECT_FALSE(waited->timed_out);
  EXPECT_EQ(fds[0].revents, 0);
  EXPECT_NE(fds[1].revents & POLLHUP, 0);
}

void Ignore(int) {}

// Signals that interrupt the wait neither end it early nor fail it: the
// deadline is kept from before the interruptions.
TEST(WaitTest, InterruptedWaitGoesOnUntilTheDeadline) {
  struct sigaction action = {}, saved = {};
  action.sa_handler = Ignore;  // no SA_RESTART: poll fails with EINTR
  sigemptyset(&action.sa_mask);
  // Installed before the interrupter starts, because SIGUSR1 by default ends the process.
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);
  Pipe idle;
  const pthread_t waiter = ::pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done.load()) {
      ::pthread_kill(waiter, SIGUSR1);
      // Up to about 40 signals fall within the 200 ms; a wait that began its full time again after
      // each would not end while they keep coming.
      absl::SleepFor(absl::Milliseconds(5));
    }
  });
  pollfd fds[] = {{idle.read_end.get(), POLLIN, 0}};
  const absl::Time deadline = absl::Now() + absl::Milliseconds(200);
  absl::StatusOr<WaitResult> waited = Wait(fds, deadline);
  const absl::Time ended = absl::Now();
  // The interrupter is stopped before the saved action is restored, or a late signal could meet
  // the default one.
  done = true;
  interrupter.join();
  ::sigaction(SIGUSR1, &saved, nullptr);
  ASSERT_TRUE(waited.ok()) << waited.status();
  EXPECT_TRUE(waited->timed_out);
  EXPECT_GE(ended, deadline);
}

TEST(WaitTest, FailingPollIsAnErrnoStatus) {
  // More entries than the descriptor limit: poll(2) refuses with EINVAL.
  rlimit limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Also keeps out an unlimited value, RLIM_INFINITY, to which adding 1 would wrap to 0 entries.
  if (limit.rlim_cur > (1u << 20)) GTEST_SKIP() << "descriptor limit too large to exceed";
  std::vector<pollfd> fds(limit.rlim_cur + 1, pollfd{-1, POLLIN, 0});
  absl::StatusOr<WaitResult> waited = Wait(absl::MakeSpan(fds), absl::InfiniteFuture());
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(errors::FindCause(waited.status(), errors::kErrnoCause), std::to_string(EINVAL));
}

TEST(WaitTest, TestsCanFailChosenWaits) {
  Pipe chosen, other;
  other.Fill();
  const int chosen_fd = chosen.read_end.get();
  FailWaitsForTesting([chosen_fd](absl::Span<const pollfd> fds) {
    for (const pollfd& p : fds) {
      if (p.fd == chosen_fd) return ENOMEM;
    }
    return 0;
  });
  pollfd failing[] = {{chosen_fd, POLLIN, 0}};
  // No data ever reaches this pipe, so the injected ENOMEM is what has to end the wait.
  absl::StatusOr<WaitResult> failed = Wait(failing, absl::InfiniteFuture());
  pollfd passing[] = {{other.read_end.get(), POLLIN, 0}};
  absl::StatusOr<WaitResult> passed = Wait(passing, absl::InfiniteFuture(), chosen_fd);
  // Cleared before the ASSERTs, which return on failure and would leave it set for later tests.
  FailWaitsForTesting(nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(errors::FindCause(failed.status(), errors::kErrnoCause), std::to_string(ENOMEM));
  // The wake descriptor is not what the test chooses by.
  ASSERT_TRUE(passed.ok()) << passed.status();
  EXPECT_FALSE(passed->timed_out);
}

}  // namespace
}  // namespace corvane::posix
