#include "tools/plugin-host/interruption.h"

#include <signal.h>

#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "pkg/posix/wait.h"

namespace corvane::tools::plugin_host {
namespace {

void (*Disposition(int signal))(int) {
  struct sigaction now = {};
  ::sigaction(signal, nullptr, &now);
  return now.sa_handler;
}

// Waits for `done`, within a bound far beyond any machine's delay.
template <typename Done>
bool Eventually(Done done) {
  const absl::Time give_up = absl::Now() + absl::Seconds(30);
  while (!done()) {
    if (absl::Now() > give_up) return false;
    absl::SleepFor(absl::Milliseconds(5));
  }
  return true;
}

TEST(InterruptionTest, SignalIsSeenAtOnceAndHandlersGoWithTheObject) {
  absl::StatusOr<std::unique_ptr<Interruption>> interruption = Interruption::Install();
  ASSERT_TRUE(interruption.ok()) << interruption.status();
  EXPECT_FALSE((*interruption)->interrupted());
  ASSERT_EQ(::raise(SIGTERM), 0);
  // Seen on the descriptor even before the waiter has taken note.
  EXPECT_TRUE((*interruption)->interrupted());
  EXPECT_NE(Disposition(SIGHUP), SIG_DFL);
  interruption->reset();
  EXPECT_EQ(Disposition(SIGHUP), SIG_DFL);
}

// With nothing left to turn a signal into a stop, a signal ends the process
// as it would without the tool's handlers, instead of being swallowed.
TEST(InterruptionTest, FailedWaitGivesSignalsTheirDefaultAction) {
  posix::FailWaitsForTesting([](absl::Span<const pollfd>) { return ENOMEM; });
  absl::StatusOr<std::unique_ptr<Interruption>> interruption = Interruption::Install();
  ASSERT_TRUE(interruption.ok()) << interruption.status();
  const bool defaults = Eventually([] {
    return Disposition(SIGINT) == SIG_DFL && Disposition(SIGTERM) == SIG_DFL &&
           Disposition(SIGHUP) == SIG_DFL;
  });
  posix::FailWaitsForTesting(nullptr);
  EXPECT_TRUE(defaults);
  EXPECT_FALSE((*interruption)->interrupted());
}

}  // namespace
}  // namespace corvane::tools::plugin_host
