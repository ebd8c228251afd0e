/*
 * Accepts one connection from the main listener on a background thread, runs a session on it and
 * hands out the session's streams, bridged to sockets or as they are. The thread publishes its
 * outcome under mu_: done_, with session_ or error_ unless closed_ came first. Accept,
 * AcceptStream and OpenStream wait for that outcome; session_ is set at most once, so the pointer
 * they get outlives the lock. Close sets closed_, then ends the thread, then the session.
 */
#include "pkg/pluginframework/mux/mux_listener.h"

#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/pluginframework/mux/error_texts.h"
#include "pkg/posix/thread.h"

namespace corvane::pluginframework::mux {

absl::StatusOr<std::unique_ptr<MuxListener>> MuxListener::Wrap(
    std::unique_ptr<pluginframework::Listener> main, Options options) {
  std::unique_ptr<MuxListener> l(new MuxListener(std::move(main), std::move(options)));
  // The thread holds a raw pointer, which stays valid because Close joins it before the members
  // are destroyed.
  absl::StatusOr<std::thread> establisher = posix::StartThread(
      "multiplexed connection's establisher", [raw = l.get()] { raw->Establish(); });
  // Closing the listener (as it is destroyed) closes the main one too.
  if (!establisher.ok()) return establisher.status();
  l->establisher_ = *std::move(establisher);
  return l;
}

// The name and address are read through main_, not the moved-from parameter, so main_ must stay
// declared before them.
MuxListener::MuxListener(std::unique_ptr<pluginframework::Listener> main, Options options)
    : main_(std::move(main)),
      options_(std::move(options)),
      network_(main_->Network()),
      address_(main_->Address()) {}

MuxListener::~MuxListener() { Close(); }

void MuxListener::Establish() {
  const std::shared_ptr<Logger>& log = options_.logger;
  if (log) log->Debug("accepting initial connection", {"addr", address_});
  // Blocks without mu_, so that Close can take the lock and close main_ to end the wait.
  absl::StatusOr<posix::UniqueFd> conn = main_->Accept();
  if (conn.ok() && log) {
    log->Debug("initial server connection accepted", {"addr", address_});
  }
  absl::MutexLock l(&mu_);
  // Waiters signalled here still need mu_ to go on, so they see done_ together with the session or
  // error set below.
  done_ = true;
  established_cv_.SignalAll();
  if (!conn.ok()) {
    error_ = conn.status();
    return;
  }
  // Close has already read session_ as null and would not close a session started now.
  if (closed_) return;  // the connection closes unserved
  Config config = options_.session;
  config.logger = log ? log->Named("mux") : nullptr;
  absl::StatusOr<std::unique_ptr<Session>> session =
      Session::Start(std::move(*conn), Role::kAccepting, std::move(config));
  if (!session.ok()) {
    error_ = session.status();
    return;
  }
  session_ = std::move(*session);
}

absl::StatusOr<Session*> MuxListener::WaitEstablished() {
  absl::MutexLock l(&mu_);
  // Fixed before the loop, so an early wake-up does not extend the wait.
  absl::Time deadline = absl::Now() + options_.establish_timeout;
  while (!done_ && !closed_) {
    if (established_cv_.WaitWithDeadline(&mu_, deadline)) break;
  }
  // Tested before closed_: after Close an established session is still returned, and the error
  // comes from the session itself.
  if (session_ != nullptr) return session_.get();
  if (closed_) return internal::ShutdownError();
  if (!done_) {
    return errors::New(kErrEstablishTimeout, absl::StatusCode::kDeadlineExceeded);
  }
  if (!error_taken_) {
    error_taken_ = true;
    return error_;
  }
  return errors::New(kErrNotEstablished, absl::StatusCode::kUnavailable);
}

absl::StatusOr<posix::UniqueFd> MuxListener::Accept() {
  for (;;) {
    absl::StatusOr<std::shared_ptr<Stream>> stream = AcceptStream();
    if (!stream.ok()) return stream.status();
    absl::StatusOr<posix::UniqueFd> socket = bridges_.Attach(*std::move(stream));
    const std::shared_ptr<Logger>& log = options_.logger;
    if (socket.ok()) {
      // exchange returns the old value, so only a change is logged: streams 1 and 3 refused, then
      // 5 bridged, give one warning and one "again".
      if (refusing_.exchange(false) && log) {
        log->Info("streams are bridged again");
      }
      if (log) log->Debug("sending conn to default listener");
      return socket;
    }
    // Only this stream is refused (Attach reset it); serving goes on.
    if (!refusing_.exchange(true) && log) {
      log->Warn("refusing streams that cannot be bridged", {"error", socket.status()});
    }
  }
}

absl::StatusOr<std::shared_ptr<Stream>> MuxListener::AcceptStream() {
  absl::StatusOr<Session*> session = EstablishedSession();
  if (!session.ok()) return session.status();
  return (*session)->Accept();
}

absl::StatusOr<std::shared_ptr<Stream>> MuxListener::OpenStream() {
  absl::StatusOr<Session*> session = EstablishedSession();
  if (!session.ok()) return session.status();
  return (*session)->Open();
}

absl::StatusOr<Session*> MuxListener::EstablishedSession() {
  absl::StatusOr<Session*> session = WaitEstablished();
  if (!session.ok()) {
    return errors::Wrap(session.status(), "multiplexed connection not established");
  }
  return session;
}

void MuxListener::Close() {
  Session* session;
  {
    absl::MutexLock l(&mu_);
    if (closed_) return;
    closed_ = true;
    established_cv_.SignalAll();
    session = session_.get();
  }
  // Runs without mu_, which Establish needs to finish. The main listener closes before the join,
  // since the thread may still be blocked in its Accept.
  main_->Close();
  if (establisher_.joinable()) establisher_.join();
  if (session != nullptr) session->Close();
}

std::string MuxListener::Network() const { return network_; }
std::string MuxListener::Address() const { return address_; }

}  // namespace corvane::pluginframework::mux
