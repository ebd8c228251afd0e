/*
 * Runs AcceptUnlessWoken on a real Unix socket in a temporary directory, with an eventfd as the
 * wake descriptor. The tests cover the ways a call can end: a connection, a wake, a returned
 * error, or a pause followed by a connection. Those that change process-wide state, the injected
 * wait failure and the descriptor limit, put it back before checking the results.
 */
#include "pkg/posix/accept.h"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"
#include "pkg/posix/unix_socket.h"
#include "pkg/posix/wait.h"

namespace corvane::posix {
namespace {

class AcceptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so this has to be a writable array.
    char dir[] = "/tmp/corvane-accept-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/s";
    absl::StatusOr<UniqueFd> listener = ListenUnix(path_);
    ASSERT_TRUE(listener.ok()) << listener.status();
    listener_ = *std::move(listener);
    wake_.reset(::eventfd(0, EFD_CLOEXEC));
    ASSERT_TRUE(wake_.valid());
  }
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  UniqueFd Connect() {
    absl::StatusOr<UniqueFd> fd = DialUnix(path_);
    EXPECT_TRUE(fd.ok()) << fd.status();
    return fd.ok() ? *std::move(fd) : UniqueFd();
  }
  void Wake() {
    uint64_t one = 1;
    // The fixture never reads the counter back, so the eventfd stays readable and later waits are
    // woken too.
    ASSERT_EQ(::write(wake_.get(), &one, sizeof(one)), sizeof(one));
  }

  std::string dir_, path_;
  UniqueFd listener_, wake_;
};

TEST_F(AcceptTest, AcceptsUntilWoken) {
  // The connection completes into the listener's backlog before anything accepts it, so one thread
  // is enough.
  UniqueFd client = Connect();
  absl::StatusOr<UniqueFd> conn = AcceptUnlessWoken(listener_.get(), wake_.get(), "accept");
  ASSERT_TRUE(conn.ok()) << conn.status();
  ASSERT_TRUE(conn->valid());
  ASSERT_EQ(::write(client.get(), "x", 1), 1);
  char c;
  // The byte arriving shows that the accepted descriptor is the other end of client.
  EXPECT_EQ(::read(conn->get(), &c, 1), 1);

  Wake();
  conn = AcceptUnlessWoken(listener_.get(), wake_.get(), "accept");
  ASSERT_TRUE(conn.ok()) << conn.status();
  EXPECT_FALSE(conn->valid());
}

TEST_F(AcceptTest, FailuresEndTheLoopWithContext) {
  // accept(2) refuses a socket that is not listening (it polls as hung up).
  UniqueFd plain(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  absl::StatusOr<UniqueFd> conn = AcceptUnlessWoken(plain.get(), wake_.get(), "accept plain");
  ASSERT_FALSE(conn.ok());
  // accept4 gives EINVAL here, which is neither retried nor paused for.
  EXPECT_EQ(conn.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(conn.status().message().substr(0, 13), "accept plain:");

  // A failing wait is not taken for a connection waiting.
  UniqueFd client = Connect();
  // ENOMEM from accept4 would only pause the loop, but from the wait it ends the call. The waiting
  // client would be accepted if the failure were ignored.
  FailWaitsForTesting([](absl::Span<const pollfd>) { return ENOMEM; });
  conn = AcceptUnlessWoken(listener_.get(), wake_.get(), "accept unix");
  FailWaitsForTesting(nullptr);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.status().code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(conn.status().message().substr(0, 18), "accept unix: poll:");
}

// Out of descriptors, the loop pauses instead of spinning or failing, says
// so once, and accepts the waiting connection when descriptors come back.
TEST_F(AcceptTest, PausesWhileOutOfDescriptors) {
  UniqueFd client = Connect();
  // dup returns the lowest free number, and closing it frees it again. If that is 7, a limit of 7
  // allows only 0 to 6, all in use, so accept4 fails with EMFILE. The client connects earlier
  // because it needs a descriptor itself.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

  absl::Notification paused;
  int pauses = 0, resumes = 0;
  absl::Status pause_failure;
  AcceptNotices notices{.paused =
                            [&](const absl::Status& failure) {
                              ++pauses;
                              pause_failure = failure;
                              paused.Notify();
                            },
                        .resumed = [&] { ++resumes; }};
  absl::StatusOr<UniqueFd> conn;
  std::thread acceptor(
      [&] { conn = AcceptUnlessWoken(listener_.get(), wake_.get(), "accept unix", notices); });
  // Keeps the limit tight until accept has failed once; the timeout stops a missing notice from
  // hanging the test.
  const bool was_paused = paused.WaitForNotificationWithTimeout(absl::Seconds(30));
  // Must come before the join, since the acceptor keeps pausing until a descriptor is free.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  acceptor.join();

  EXPECT_TRUE(was_paused);
  ASSERT_TRUE(conn.ok()) << conn.status();
  EXPECT_TRUE(conn->valid());
  // One notice however many retries failed; the counters are read after the join, so they need no
  // lock.
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(resumes, 1);
  EXPECT_EQ(pause_failure.message().substr(0, 12), "accept unix:");
}

}  // namespace
}  // namespace corvane::posix
