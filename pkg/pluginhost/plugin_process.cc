/*
 * Runs a child process with its standard output and error captured through pipes. Start spawns it
 * and gives each pipe a reader thread; Capture appends to stdout_ or stderr_ under mu_, and
 * ReadLine and WaitForStderr sleep on conditions over those buffers. Wait polls for the exit and
 * records exit_status_, which tells Signal and the destructor that the process id is no longer
 * theirs to use.
 */
#include "pkg/pluginhost/plugin_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/posix/thread.h"

extern char** environ;

namespace corvane::pluginhost {
namespace {

using posix::UniqueFd;

// Wait can notice an exit about this much late.
constexpr absl::Duration kWaitPoll = absl::Milliseconds(5);

// Overlays the changes on a copy of this process's environment; a change without a value deletes
// the name. The map keeps names unique, with the first of any inherited duplicates winning.
std::vector<std::string> MergedEnvironment(const EnvironmentChanges& changes) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // Splits at the first "=" only, so "A=b=c" becomes the name "A" and the value "b=c".
    std::pair<std::string, std::string> pair = absl::StrSplit(*entry, absl::MaxSplits('=', 1));
    merged.insert(std::move(pair));
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : merged) out.push_back(absl::StrCat(name, "=", value));
  return out;
}

// The pointers lead into the strings themselves, so texts must stay alive and unchanged until the
// spawn is done. The closing null marks the end of the list, as exec requires.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

absl::StatusOr<std::pair<UniqueFd, UniqueFd>> Pipe() {
  int fds[2];
  // Close-on-exec keeps both ends out of this child and of others started meanwhile. The copies
  // dup2 makes in the child lack the flag, so they survive as its standard output and error.
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::FromErrno(errno, "pipe");
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Folds both kinds of ending into one number, as shells do: exit code 3 gives 3, death by SIGKILL
// (9) gives 128 + 9 = 137.
int DecodeWaitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

absl::StatusOr<std::unique_ptr<PluginProcess>> PluginProcess::Start(
    const std::string& executable, const std::vector<std::string>& arguments,
    const EnvironmentChanges& environment) {
  absl::StatusOr<std::pair<UniqueFd, UniqueFd>> out = Pipe();
  if (!out.ok()) return out.status();
  absl::StatusOr<std::pair<UniqueFd, UniqueFd>> err = Pipe();
  if (!err.ok()) return err.status();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A plug-in that reads its standard input gets end of file at once instead of taking input from
  // the host's terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out->second.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err->second.get(), STDERR_FILENO);

  // The executable's path doubles as argv[0], ahead of the caller's arguments.
  std::vector<std::string> argv_texts = {executable};
  argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env_texts = MergedEnvironment(environment);
  std::vector<char*> argv = Pointers(argv_texts);
  std::vector<char*> envp = Pointers(env_texts);

  pid_t pid;
  // posix_spawn returns the error number instead of setting errno, and uses the path as given,
  // without searching PATH.
  int rc = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return errors::FromErrno(rc, absl::StrCat("start ", executable));
  std::unique_ptr<PluginProcess> process(new PluginProcess(pid));
  // Without its readers the process is killed and reaped again.
  if (absl::Status started = process->StartReaders(std::move(out->first), std::move(err->first));
      !started.ok()) {
    return started;
  }
  // Returning also closes this process's write ends, held by out and err. Until then the readers
  // could not see end of file, even with the child gone.
  return process;
}

PluginProcess::PluginProcess(pid_t pid) : pid_(pid) {}

absl::Status PluginProcess::StartReaders(UniqueFd out, UniqueFd err) {
  // The members the threads write are only named here; the threads take the
  // lock before touching them.
  absl::StatusOr<std::thread> stdout_reader = posix::StartThread(
      "plug-in output reader",
      [this, fd = std::move(out)]() mutable { Capture(std::move(fd), &stdout_, &stdout_ended_); });
  if (!stdout_reader.ok()) return stdout_reader.status();
  stdout_reader_ = *std::move(stdout_reader);
  absl::StatusOr<std::thread> stderr_reader = posix::StartThread(
      "plug-in error output reader",
      [this, fd = std::move(err)]() mutable { Capture(std::move(fd), &stderr_, &stderr_ended_); });
  if (!stderr_reader.ok()) return stderr_reader.status();
  stderr_reader_ = *std::move(stderr_reader);
  return absl::OkStatus();
}

PluginProcess::~PluginProcess() {
  bool reaped;
  {
    absl::MutexLock lock(&mu_);
    reaped = exit_status_.has_value();
  }
  // A process already reaped must not be signalled, since the system may have given its id to
  // another. One still running is killed before the joins, as the readers return only when the
  // pipes end.
  if (!reaped) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

void PluginProcess::Capture(UniqueFd fd, std::string* sink, bool* ended) {
  char buffer[4096];
  for (;;) {
    // Read without the lock, so a silent plug-in does not block the methods that look at the
    // buffers.
    ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    absl::MutexLock lock(&mu_);
    // A read error is treated like end of file. Releasing the mutex makes absl re-check the
    // waiters' conditions, so no explicit signal is needed.
    if (n <= 0) {
      *ended = true;
      return;
    }
    sink->append(buffer, static_cast<size_t>(n));
  }
}

// Returns the first line without its newline and leaves the buffer as it is, so a second call
// gives the same line again.
absl::StatusOr<std::string> PluginProcess::ReadLine(absl::Duration timeout) {
  absl::MutexLock lock(&mu_);
  const auto ready = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return stdout_ended_ || stdout_.find('\n') != std::string::npos;
  };
  // The outcome of the wait is ignored; the state is examined afresh below. A complete line wins
  // even if the stream has ended, while text without a newline, such as "abc" and then end of
  // file, is an error that quotes it.
  mu_.AwaitWithTimeout(absl::Condition(&ready), timeout);
  size_t end = stdout_.find('\n');
  if (end != std::string::npos) return stdout_.substr(0, end);
  if (stdout_ended_) {
    return errors::New(absl::StrCat("plug-in closed its standard output without a line",
                                    stdout_.empty() ? "" : ": " + errors::Quote(stdout_)),
                       absl::StatusCode::kUnavailable);
  }
  return errors::New(
      absl::StrCat("no line from the plug-in within ", absl::FormatDuration(timeout)),
      absl::StatusCode::kDeadlineExceeded);
}

std::string PluginProcess::Stdout() const {
  absl::MutexLock lock(&mu_);
  return stdout_;
}

std::string PluginProcess::Stderr() const {
  absl::MutexLock lock(&mu_);
  return stderr_;
}

bool PluginProcess::WaitForStderr(absl::string_view text, absl::Duration timeout) const {
  absl::MutexLock lock(&mu_);
  const auto found = [this, text]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return stderr_ended_ || absl::StrContains(stderr_, text);
  };
  mu_.AwaitWithTimeout(absl::Condition(&found), timeout);
  // Searched again because the wait also stops at end of file or on the time-out.
  return absl::StrContains(stderr_, text);
}

void PluginProcess::Signal(int signal) {
  absl::MutexLock lock(&mu_);
  if (!exit_status_) ::kill(pid_, signal);
}

// Polls with waitpid, as a blocking call could not honour the timeout. Once the status is
// recorded, later calls return it directly; asking the system again would fail, because the
// process has been reaped.
absl::StatusOr<int> PluginProcess::Wait(absl::Duration timeout) {
  {
    absl::MutexLock lock(&mu_);
    if (exit_status_) return *exit_status_;
  }
  const absl::Time deadline = absl::Now() + timeout;
  for (;;) {
    int status;
    pid_t rc = ::waitpid(pid_, &status, WNOHANG);
    if (rc == pid_) {
      absl::MutexLock lock(&mu_);
      exit_status_ = DecodeWaitStatus(status);
      // The streams end with the process; wait for the last bytes.
      const auto ended = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return stdout_ended_ && stderr_ended_;
      };
      mu_.Await(absl::Condition(&ended));
      return *exit_status_;
    }
    // A result of 0 means still running; that and an interrupted call go on to the deadline check.
    // The check comes after waitpid, so a zero timeout still looks once.
    if (rc < 0 && errno != EINTR) return errors::FromErrno(errno, "wait for the plug-in");
    if (absl::Now() >= deadline) {
      return errors::New(
          absl::StrCat("plug-in still running after ", absl::FormatDuration(timeout)),
          absl::StatusCode::kDeadlineExceeded);
    }
    absl::SleepFor(kWaitPoll);
  }
}

}  // namespace corvane::pluginhost
