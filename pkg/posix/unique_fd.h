// Owner of a file descriptor: closes it when destroyed. Movable, not
// copyable; not thread-safe (one owner at a time).
#ifndef CORVANE_PKG_POSIX_UNIQUE_FD_H_
#define CORVANE_PKG_POSIX_UNIQUE_FD_H_

#include <unistd.h>

#include <utility>

namespace corvane::posix {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace corvane::posix

#endif  // CORVANE_PKG_POSIX_UNIQUE_FD_H_
