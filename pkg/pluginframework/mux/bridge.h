// Turns streams into sockets: each bridged stream is paired with a local
// stream socket, and two threads pump bytes between them, so that code that
// only speaks to file descriptors (the gRPC runtime) can use a stream as a
// connection.
//
// End of file on the socket half-closes the stream; the stream's end shuts
// the socket's writing side down; a reset stream or an ended session shuts
// the socket down altogether.
//
// A bridge whose pumps have both ended is reclaimed (threads joined,
// socket closed) at once by a reaper thread of the Bridges, started with
// the first bridge. A bridge that cannot be made (no descriptors, no
// threads) refuses its one stream: the stream is reset and the error
// returned; nothing else is affected.
//
// Thread-safe. Destroying a Bridges waits for its pumps, so end the
// streams' session first (every pump then stops at once).
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_MUX_BRIDGE_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_MUX_BRIDGE_H_

#include <atomic>
#include <list>
#include <memory>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "pkg/pluginframework/mux/session.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::pluginframework::mux {

class Bridges {
 public:
  Bridges() = default;
  ~Bridges();
  Bridges(const Bridges&) = delete;
  Bridges& operator=(const Bridges&) = delete;

  // A new socket pair: one end is pumped to and from `stream`, the other
  // is returned to the caller, in blocking mode (gRPC, which polls, wants
  // it non-blocking: set O_NONBLOCK before handing it over). On failure
  // `stream` is reset.
  absl::StatusOr<posix::UniqueFd> Attach(std::shared_ptr<Stream> stream);

  // Pumps between `stream` and `socket`, a connected stream socket. On
  // failure `stream` is reset and `socket` closed.
  absl::Status Attach(std::shared_ptr<Stream> stream, posix::UniqueFd socket);

  // Bridges not yet reclaimed.
  size_t NumBridges() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Pump {
    std::shared_ptr<Stream> stream;
    posix::UniqueFd socket;
    std::thread to_stream;
    std::thread to_socket;
    std::atomic<int> finished{0};
  };
  // Run by each pump thread as it ends.
  void PumpEnded(Pump& p) ABSL_LOCKS_EXCLUDED(mu_);
  void ReapLoop() ABSL_LOCKS_EXCLUDED(mu_);

  mutable absl::Mutex mu_;
  std::list<std::unique_ptr<Pump>> pumps_ ABSL_GUARDED_BY(mu_);
  // Pumps whose two threads have ended, not yet reclaimed.
  int ended_ ABSL_GUARDED_BY(mu_) = 0;
  bool closing_ ABSL_GUARDED_BY(mu_) = false;
  std::thread reaper_ ABSL_GUARDED_BY(mu_);
};

}  // namespace corvane::pluginframework::mux

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_MUX_BRIDGE_H_
