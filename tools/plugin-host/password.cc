/*
 * Fetches a password from a file, an environment variable or a prompt on the terminal.
 * ReadPassword refuses two named sources at once, prefers a named one to the prompt, and asks only
 * when standard input is a terminal. The file and the prompt share one size limit. While the
 * prompt reads, EchoOff hides the typing and its destructor puts the terminal back on each way
 * out; the wait also watches the caller's interrupt descriptor, so a signal ends it with
 * kCancelled.
 */
#include "tools/plugin-host/password.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "pkg/errors/errors.h"
#include "pkg/posix/unique_fd.h"
#include "pkg/posix/wait.h"

namespace corvane::tools::plugin_host {
namespace {

// More than any password; keeps a mistaken --password-file=/dev/zero finite.
constexpr size_t kMaxPasswordBytes = 64 << 10;

// Removes one line break at most, as editors add it: "pw\r\n" and "pw\n" become "pw", but "pw\n\n"
// keeps one "\n". Other white space counts as part of the password.
std::string WithoutFinalLineBreak(std::string text) {
  if (absl::EndsWith(text, "\r\n")) {
    text.resize(text.size() - 2);
  } else if (absl::EndsWith(text, "\n")) {
    text.pop_back();
  }
  return text;
}

absl::StatusOr<std::string> FromFile(const std::string& path) {
  const std::string context = absl::StrCat("read password file ", errors::Quote(path));
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errors::FromErrno(errno, context);
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::FromErrno(errno, context);
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // Checked after each append, so `text` outgrows the limit by at most one buffer. A final line
    // break counts towards the limit here.
    if (text.size() > kMaxPasswordBytes) {
      return errors::New(absl::StrCat(context, ": longer than ", kMaxPasswordBytes, " bytes"),
                         absl::StatusCode::kInvalidArgument);
    }
  }
  return WithoutFinalLineBreak(std::move(text));
}

// A variable that is set but empty yields an empty password, not an error, and a trailing line
// break is kept, unlike in a file.
absl::StatusOr<std::string> FromEnvironment(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  if (value == nullptr) {
    return errors::New(absl::StrCat("environment variable ", name, " is not set"),
                       absl::StatusCode::kNotFound);
  }
  return std::string(value);
}

// Echo is off while the object lives.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    // On failure `active_` stays false, so the destructor never applies a `saved_` that was not
    // filled.
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Still echoes the line break, so that later output starts on a new line.
    quiet.c_lflag |= ECHONL;
    // TCSAFLUSH also drops input typed before the echo went off.
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  const int fd_;
  termios saved_ = {};
  bool active_ = false;
};

absl::StatusOr<std::string> FromPrompt(absl::string_view prompt, int interrupt_fd) {
  const std::string text(prompt);
  [[maybe_unused]] ssize_t shown = ::write(STDERR_FILENO, text.data(), text.size());
  EchoOff echo_off(STDIN_FILENO);
  std::string line;
  for (;;) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    absl::StatusOr<posix::WaitResult> waited =
        posix::Wait(absl::MakeSpan(&input, 1), absl::InfiniteFuture(), interrupt_fd);
    if (!waited.ok()) return errors::Wrap(waited.status(), "read password");
    if (waited->woken) return errors::New("interrupted", absl::StatusCode::kCancelled);
    char c;
    // One byte at a time, so nothing after the line break is taken from standard input.
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return errors::FromErrno(errno, "read password");
    // End of input finishes the password just as Enter does.
    if (n == 0 || c == '\n') break;
    if (line.size() >= kMaxPasswordBytes) {
      return errors::New("password is too long", absl::StatusCode::kInvalidArgument);
    }
    line.push_back(c);
  }
  return line;
}

}  // namespace

absl::StatusOr<std::string> ReadPassword(const PasswordSource& source, absl::string_view prompt,
                                         int interrupt_fd) {
  if (!source.file.empty() && !source.env.empty()) {
    return errors::New("give only one of --password-file and --password-env",
                       absl::StatusCode::kInvalidArgument);
  }
  if (!source.file.empty()) return FromFile(source.file);
  if (!source.env.empty()) return FromEnvironment(source.env);
  if (::isatty(STDIN_FILENO) == 0) {
    return errors::New(
        "no password: standard input is not a terminal to ask on; give --password-file or "
        "--password-env",
        absl::StatusCode::kFailedPrecondition);
  }
  return FromPrompt(prompt, interrupt_fd);
}

}  // namespace corvane::tools::plugin_host
