/*
 * Follows real descriptors through an owner's destructor, reset, moves and release, and asks the
 * kernel whether they are still open.
 */
#include "pkg/posix/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "gtest/gtest.h"

namespace corvane::posix {
namespace {

// F_GETFD changes nothing and fails with EBADF on a closed descriptor, so probing has no side
// effect.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int OpenFd() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFdTest, ClosesWhatItOwnsExactlyOnce) {
  int a = OpenFd();
  { UniqueFd owner(a); }
  EXPECT_FALSE(IsOpen(a));

  a = OpenFd();
  const int b = OpenFd();
  UniqueFd first(a);
  first.reset(b);  // closes the old descriptor
  EXPECT_FALSE(IsOpen(a));
  EXPECT_TRUE(IsOpen(b));

  UniqueFd second(std::move(first));
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(second.get(), b);
  UniqueFd third;
  third = std::move(second);
  UniqueFd& same = third;
  third = std::move(same);  // a self-move keeps the descriptor
  EXPECT_EQ(third.get(), b);
  EXPECT_TRUE(IsOpen(b));

  const int released = third.release();
  EXPECT_FALSE(third.valid());
  // The owner now holds -1, so this reset must close nothing; the check below would catch it
  // closing `released`.
  third.reset();
  EXPECT_TRUE(IsOpen(released));  // released: the caller's now
  ::close(released);
}

}  // namespace
}  // namespace corvane::posix
