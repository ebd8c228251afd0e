#include "tools/plugin-host/interruption.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/posix/thread.h"
#include "pkg/posix/wait.h"

namespace corvane::tools::plugin_host {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The pipe's write end for the handler; -1 while no Interruption exists.
std::atomic<int> signal_pipe{-1};

void OnSignal(int) {
  // write may change errno, and the interrupted code could be about to read its own value.
  const int saved_errno = errno;
  const int fd = signal_pipe.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

absl::StatusOr<std::pair<posix::UniqueFd, posix::UniqueFd>> Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return errors::FromErrno(errno, "make pipe");
  return std::make_pair(posix::UniqueFd(fds[0]), posix::UniqueFd(fds[1]));
}

void SetDispositions(void (*handler)(int), int flags) {
  struct sigaction action = {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
}

}  // namespace

absl::StatusOr<std::unique_ptr<Interruption>> Interruption::Install() {
  auto signals = Pipe();
  if (!signals.ok()) return signals.status();
  auto stop = Pipe();
  if (!stop.ok()) return stop.status();
  // The handler's end stays open for the life of the process: a signal
  // racing the destructor must not write to a reused descriptor.
  signal_pipe.store(signals->second.release());
  std::unique_ptr<Interruption> interruption(
      new Interruption(std::move(signals->first), std::move(stop->first), std::move(stop->second)));
  // Before the waiter starts, so that a waiter that fails at once has the
  // last word; an Interruption that is not returned restores the defaults.
  SetDispositions(OnSignal, SA_RESETHAND | SA_RESTART);
  absl::StatusOr<std::thread> waiter =
      posix::StartThread("signal waiter", [raw = interruption.get()] { raw->WaitForSignal(); });
  if (!waiter.ok()) return waiter.status();
  interruption->waiter_ = *std::move(waiter);
  return interruption;
}

Interruption::Interruption(posix::UniqueFd read_end, posix::UniqueFd stop_read,
                           posix::UniqueFd stop_write)
    : read_end_(std::move(read_end)),
      stop_read_(std::move(stop_read)),
      stop_write_(std::move(stop_write)) {}

Interruption::~Interruption() {
  SetDispositions(SIG_DFL, 0);
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_write_.get(), &byte, 1);
  if (waiter_.joinable()) waiter_.join();
}

bool Interruption::interrupted() const {
  {
    absl::MutexLock lock(&mu_);
    if (interrupted_) return true;
  }
  // A signal that the waiter has not seen yet, but whoever waits on fd() may
  // have. A look that fails says nothing: the waiter still sees the signal.
  pollfd p{read_end_.get(), POLLIN, 0};
  absl::StatusOr<posix::WaitResult> now = posix::Wait(absl::MakeSpan(&p, 1), absl::InfinitePast());
  return now.ok() && !now->timed_out && (p.revents & POLLIN) != 0;
}

void Interruption::WaitForSignal() {
  pollfd p{read_end_.get(), POLLIN, 0};
  absl::StatusOr<posix::WaitResult> waited =
      posix::Wait(absl::MakeSpan(&p, 1), absl::InfiniteFuture(), stop_read_.get());
  if (!waited.ok()) {
    // Nothing would turn a signal into a stop any more: let the next one
    // end the process, as a second one does.
    SetDispositions(SIG_DFL, 0);
    return;
  }
  if (waited->woken || (p.revents & POLLIN) == 0) return;
  absl::MutexLock lock(&mu_);
  interrupted_ = true;
  if (watched_ != nullptr) watched_->TryCancel();
}

std::unique_ptr<Interruption::Watch> Interruption::Cancels(grpc::ClientContext& context) {
  absl::MutexLock lock(&mu_);
  watched_ = &context;
  // A signal that came before this call found no context to cancel, so the cancellation is made up
  // for here.
  if (interrupted_) context.TryCancel();
  return std::unique_ptr<Watch>(new Watch(*this));
}

Interruption::Watch::~Watch() {
  absl::MutexLock lock(&owner_.mu_);
  // One context is watched at a time, and this clears whichever is current, so a Watch must end
  // before the next Cancels call.
  owner_.watched_ = nullptr;
}

}  // namespace corvane::tools::plugin_host
