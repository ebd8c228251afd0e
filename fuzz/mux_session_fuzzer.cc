// The host's end of a multiplexed connection can send any bytes. This target
// plays the host over a socket pair: it writes a sequence of frames built
// from the input (mostly well-formed, sometimes not) to a session in the
// accepting role, while a small application on the session's side opens,
// accepts, reads, writes and closes streams the way the gRPC server does.
// Then it ends the connection. Whatever arrives, the session must not crash,
// hang or leak, and must end with no stream left and its socket closed.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "fuzz/check.h"
#include "pkg/pluginframework/mux/frame.h"
#include "pkg/pluginframework/mux/session.h"
#include "pkg/posix/unique_fd.h"

namespace {

using corvane::fuzz::Fail;
using corvane::posix::UniqueFd;
namespace mux = corvane::pluginframework::mux;

// What the application on the session's side does, chosen by the input.
struct AppBehaviour {
  bool open_first;   // opens a stream of its own first and writes on it
  bool open_more;    // opens one more after each stream it accepts
  bool ping;         // sends a ping of its own
  bool read_to_end;  // reads each accepted stream until it ends
  bool reply;        // writes to each accepted stream
  bool close;        // closes each accepted stream when done with it
};

// The frames the host sends. Ids stay small so that frames meet the
// streams that earlier frames opened; now and then a field takes any value.
std::string HostBytes(FuzzedDataProvider& input) {
  std::string bytes;
  while (input.remaining_bytes() > 0 && bytes.size() < (1 << 20)) {
    const uint8_t shape = input.ConsumeIntegral<uint8_t>();
    if (shape == 0xff) {  // a few raw bytes: breaks the framing
      bytes += input.ConsumeRandomLengthString(16);
      continue;
    }
    mux::Header h;
    h.version = shape == 0xfe ? input.ConsumeIntegral<uint8_t>() : 0;
    h.type = shape == 0xfd ? input.ConsumeIntegral<uint8_t>()
                           : input.ConsumeIntegralInRange<uint8_t>(0, mux::kMaxFrameType);
    h.flags = input.ConsumeIntegral<uint8_t>() & 0x0f;
    h.stream_id = shape == 0xfc ? input.ConsumeIntegral<uint32_t>()
                                : input.ConsumeIntegralInRange<uint32_t>(0, 9);
    std::string payload;
    if (h.type == static_cast<uint8_t>(mux::FrameType::kData)) {
      switch (shape % 4) {
        case 0:  // a length that does not match what follows
          h.length = input.ConsumeIntegral<uint32_t>();
          break;
        case 1:  // a large payload, around the stream window
          payload.assign(input.ConsumeIntegralInRange<uint32_t>(0, 2 * mux::kMaxStreamWindow), 'x');
          h.length = payload.size();
          break;
        default:
          payload = input.ConsumeRandomLengthString(64);
          h.length = payload.size();
          break;
      }
    } else {
      h.length = shape % 2 == 0 ? input.ConsumeIntegral<uint32_t>()
                                : input.ConsumeIntegralInRange<uint32_t>(0, 3);
    }
    auto header = h.Encode();
    bytes.append(reinterpret_cast<const char*>(header.data()), header.size());
    bytes += payload;
  }
  return bytes;
}

void OpenOwn(mux::Session& session, std::vector<std::shared_ptr<mux::Stream>>& streams) {
  absl::StatusOr<std::shared_ptr<mux::Stream>> own = session.Open();
  if (!own.ok()) return;
  (*own)->SetWriteDeadline(absl::Now() + absl::Milliseconds(10));
  (*own)->Write("hello").IgnoreError();
  streams.push_back(*std::move(own));
}

void Serve(mux::Session& session, const AppBehaviour& app) {
  std::vector<std::shared_ptr<mux::Stream>> streams;
  if (app.open_first) OpenOwn(session, streams);
  if (app.ping) session.Ping().IgnoreError();
  absl::Status accept_error;
  for (;;) {
    absl::StatusOr<std::shared_ptr<mux::Stream>> stream = session.Accept();
    if (!stream.ok()) {
      accept_error = stream.status();
      break;
    }
    mux::Stream& s = **stream;
    if (!app.read_to_end) s.SetReadDeadline(absl::Now() + absl::Milliseconds(1));
    char buffer[4096];
    for (;;) {
      absl::StatusOr<size_t> n = s.Read(buffer, sizeof buffer);
      if (!n.ok() || *n == 0) break;
    }
    if (app.reply) {
      s.SetWriteDeadline(absl::Now() + absl::Milliseconds(10));
      s.Write(std::string(1000, 'r')).IgnoreError();
    }
    if (app.close) s.Close().IgnoreError();
    streams.push_back(*std::move(stream));
    if (app.open_more) OpenOwn(session, streams);
  }
  // Once the connection has ended every stream ends too: a read returns at
  // once (what arrived before the end may still be read), a write fails.
  for (const auto& s : streams) {
    s->SetDeadline(absl::Now() + absl::Seconds(2));
    char byte;
    absl::StatusOr<size_t> n = s->Read(&byte, 1);
    if (absl::IsDeadlineExceeded(n.status())) {
      Fail("a stream outlived its connection", absl::StrCat("stream ", s->id()));
    }
    if (n.ok() && *n > 0) continue;
    if (s->Write("late").ok()) {
      Fail("a write succeeded after accepting failed",
           absl::StrCat("stream ", s->id(), ", accept: ", accept_error.ToString()));
    }
  }
}

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the session ended the connection
    done += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const uint8_t choice = input.ConsumeIntegral<uint8_t>();
  const AppBehaviour app{
      .open_first = (choice & 1) != 0,
      .open_more = (choice & 32) != 0,
      .ping = (choice & 2) != 0,
      .read_to_end = (choice & 4) != 0,
      .reply = (choice & 8) != 0,
      .close = (choice & 16) != 0,
  };
  const bool host_lingers = (choice & 64) != 0;
  const std::string host_bytes = HostBytes(input);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    Fail("socketpair", std::strerror(errno));
  }
  corvane::posix::UniqueFd host(fds[1]);
  const int session_fd = fds[0];

  mux::Config config;
  config.accept_backlog = 4;  // reachable with few frames
  config.max_pending_opens = 2;
  config.keepalive = false;
  config.write_timeout = absl::Milliseconds(200);
  config.stream_open_timeout = absl::Milliseconds(20);
  config.stream_close_timeout = absl::Milliseconds(5);
  absl::StatusOr<std::unique_ptr<mux::Session>> session =
      mux::Session::Start(corvane::posix::UniqueFd(session_fd), mux::Role::kAccepting, config);
  if (!session.ok()) Fail("start", session.status().message());

  // The host reads whatever the session writes, so that it never blocks.
  std::thread host_reader([fd = host.get()] {
    char buffer[65536];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  });
  std::thread application([&] { Serve(**session, app); });

  WriteAll(host.get(), host_bytes);
  // The host goes away, at once or after the application had a moment to
  // take up what arrived.
  if (host_lingers) absl::SleepFor(absl::Milliseconds(2));
  ::shutdown(host.get(), SHUT_WR);

  // The end of file ends the connection, which ends Serve.
  absl::Status end = (*session)->Wait();
  if (std::getenv("MUX_FUZZ_VERBOSE") != nullptr) {  // when replaying one input
    std::fprintf(stderr, "connection ended: %s\n", end.ToString().c_str());
  }
  application.join();
  if ((*session)->NumStreams() != 0) Fail("streams left after the connection ended");
  session->reset();
  host_reader.join();
  if (::fcntl(session_fd, F_GETFD) != -1 || errno != EBADF) {
    Fail("the session's socket is still open");
  }
  return 0;
}
