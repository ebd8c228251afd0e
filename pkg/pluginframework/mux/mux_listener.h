// The plug-in's listener when the host multiplexes: it takes the host's
// first socket connection from the main listener, runs a Session on it in
// the accepting role, and hands every stream the host opens to the gRPC
// server as a connection of its own (a socket bridged to the stream, see
// bridge.h). Later socket connections to the main listener are never
// served. When the multiplexed connection ends, Accept fails and serving
// ends with it; a stream that cannot be bridged (no descriptors, no
// threads) is reset and Accept goes on to the next.
//
// Establishment runs in the background from creation. Accept, OpenStream
// and AcceptStream first wait up to the establishment time-out (5 seconds)
// for it: they fail with "timed out waiting for connection to be
// established"; or, when the main listener's accept failed, the first of
// them with that error and later ones with "no connection established and
// no error received".
//
// Thread-safe: Accept is called by the gRPC server's accept loop, Close
// from any thread (it wakes a blocked Accept).
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_MUX_MUX_LISTENER_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_MUX_MUX_LISTENER_H_

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "pkg/pluginframework/listener.h"
#include "pkg/pluginframework/logging/logger.h"
#include "pkg/pluginframework/mux/bridge.h"
#include "pkg/pluginframework/mux/session.h"

namespace corvane::pluginframework::mux {

inline constexpr absl::string_view kErrEstablishTimeout =
    "timed out waiting for connection to be established";
inline constexpr absl::string_view kErrNotEstablished =
    "no connection established and no error received";

class MuxListener : public pluginframework::Listener {
 public:
  struct Options {
    // The framework's logger: the establishment entries go to it, the
    // session's reports to its sub-logger "mux". Null: nothing is logged.
    std::shared_ptr<Logger> logger;
    // The session's settings; its logger is set from `logger`.
    Config session;
    absl::Duration establish_timeout = absl::Seconds(5);
  };

  // Takes over `main` and starts accepting the one socket connection.
  // Fails when no thread can be started for that (`main` is then closed).
  static absl::StatusOr<std::unique_ptr<MuxListener>> Wrap(
      std::unique_ptr<pluginframework::Listener> main, Options options);
  // Closes.
  ~MuxListener() override;

  // The next stream the host opened, as a socket the caller owns.
  absl::StatusOr<posix::UniqueFd> Accept() override;
  // Ends the multiplexed connection and closes the main listener.
  void Close() override;
  // Those of the main listener.
  std::string Network() const override;
  std::string Address() const override;

  // Streams without the socket, for code that speaks to streams itself.
  absl::StatusOr<std::shared_ptr<Stream>> AcceptStream();
  absl::StatusOr<std::shared_ptr<Stream>> OpenStream();

 private:
  MuxListener(std::unique_ptr<pluginframework::Listener> main, Options options);
  void Establish();
  // The session once established; see the header comment for the errors.
  absl::StatusOr<Session*> WaitEstablished() ABSL_LOCKS_EXCLUDED(mu_);
  // The same, its error saying that the connection was not established.
  absl::StatusOr<Session*> EstablishedSession() ABSL_LOCKS_EXCLUDED(mu_);

  const std::unique_ptr<pluginframework::Listener> main_;
  const Options options_;
  const std::string network_;
  const std::string address_;
  Bridges bridges_;
  std::thread establisher_;

  absl::Mutex mu_;
  absl::CondVar established_cv_;
  bool done_ ABSL_GUARDED_BY(mu_) = false;  // establishment ended
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  absl::Status error_ ABSL_GUARDED_BY(mu_);  // main accept's, until taken
  bool error_taken_ ABSL_GUARDED_BY(mu_) = false;
  std::unique_ptr<Session> session_ ABSL_GUARDED_BY(mu_);
  // A bridge could not be made for the last stream: the first refusal of
  // a burst is logged.
  std::atomic<bool> refusing_{false};
};

}  // namespace corvane::pluginframework::mux

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_MUX_MUX_LISTENER_H_
