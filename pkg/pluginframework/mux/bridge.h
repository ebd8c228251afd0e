// Turns streams into sockets: each bridged stream is paired with a local
// stream socket, and two threads pump bytes between them, so that code that
// only speaks to file descriptors (the gRPC runtime) can use a stream as a
// connection.
//
// End of file on the socket half-closes the stream; the stream's end shuts
// the socket's writing side down; a reset stream or an ended session shuts
// the socket down altogether.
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
#include "pkg/pluginframework/unique_fd.h"

namespace corvane::pluginframework::mux {

class Bridges {
 public:
  Bridges() = default;
  ~Bridges();
  Bridges(const Bridges&) = delete;
  Bridges& operator=(const Bridges&) = delete;

  // A new socket pair: one end is pumped to and from `stream`, the other
  // is returned to the caller, in blocking mode (gRPC, which polls, wants
  // it non-blocking: set O_NONBLOCK before handing it over).
  absl::StatusOr<UniqueFd> Attach(std::shared_ptr<Stream> stream);

  // Pumps between `stream` and `socket`, a connected stream socket.
  void Attach(std::shared_ptr<Stream> stream, UniqueFd socket);

 private:
  struct Pump {
    std::shared_ptr<Stream> stream;
    UniqueFd socket;
    std::thread to_stream;
    std::thread to_socket;
    std::atomic<int> finished{0};
  };
  void Reap() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  absl::Mutex mu_;
  std::list<std::unique_ptr<Pump>> pumps_ ABSL_GUARDED_BY(mu_);
};

}  // namespace corvane::pluginframework::mux

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_MUX_BRIDGE_H_
