// Sessions of both roles against each other over a socket pair: streams,
// flow control, half-close, pings, deadlines and closing.
#include "pkg/pluginframework/mux/session.h"

#include <algorithm>
#include <random>
#include <string>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/pluginframework/mux/frame.h"
#include "pkg/pluginframework/mux/testing/raw_peer.h"
#include "pkg/pluginframework/mux/testing/socket_pair.h"
#include "pkg/pluginframework/mux/testing/stream_reading.h"

namespace corvane::pluginframework::mux {
namespace {

using testing::RawPeer;
using testing::ReadAll;
using testing::ReadExactly;
using testing::ShortTimers;
using testing::SocketPair;

// A fixed seed gives the same bytes on each run, so a failing transfer can be repeated; each
// generator value is cut down to one char.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Gives each test two live sessions in one process, joined by a socket pair: plugin_ has the
// accepting role and host_ the connecting one. SetUp has already started them when a test body
// runs.
class SessionPairTest : public ::testing::Test {
 protected:
  void Start(Config config = ShortTimers()) {
    auto [a, b] = SocketPair();
    auto accepting = Session::Start(std::move(a), Role::kAccepting, config);
    auto connecting = Session::Start(std::move(b), Role::kConnecting, config);
    // This assertion only leaves Start, but as Start runs inside SetUp, gtest then skips the test
    // body and the null sessions are not used.
    ASSERT_TRUE(accepting.ok() && connecting.ok());
    plugin_ = std::move(*accepting);
    host_ = std::move(*connecting);
  }
  void SetUp() override { Start(); }

  // A stream opened by the host and accepted by the plug-in.
  std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> HostStream() {
    // Open comes back before the other side accepts, so one thread can do both steps in turn. The
    // checks are EXPECT because gtest's ASSERT cannot be used in a function that returns a value.
    auto opened = host_->Open();
    EXPECT_TRUE(opened.ok()) << opened.status();
    auto accepted = plugin_->Accept();
    EXPECT_TRUE(accepted.ok()) << accepted.status();
    return {*opened, *accepted};
  }

  std::unique_ptr<Session> plugin_;
  std::unique_ptr<Session> host_;
};

TEST_F(SessionPairTest, OpensStreamsWithRoleIdsAndEchoes) {
  auto [host_side, plugin_side] = HostStream();
  EXPECT_EQ(host_side->id(), 1u);
  EXPECT_EQ(plugin_side->id(), 1u);
  ASSERT_TRUE(host_side->Write("hello").ok());
  EXPECT_EQ(ReadExactly(*plugin_side, 5), "hello");
  ASSERT_TRUE(plugin_side->Write("world").ok());
  EXPECT_EQ(ReadExactly(*host_side, 5), "world");

  auto from_plugin = plugin_->Open();
  ASSERT_TRUE(from_plugin.ok());
  EXPECT_EQ((*from_plugin)->id(), 2u);
  auto at_host = host_->Accept();
  ASSERT_TRUE(at_host.ok());
  EXPECT_EQ((*at_host)->id(), 2u);
  ASSERT_TRUE((*at_host)->Write("x").ok());
  EXPECT_EQ(ReadExactly(**from_plugin, 1), "x");

  // The plug-in's stream 2 does not move the host's counter: the host's own ids go 1, 3 while the
  // plug-in's start at 2, so the two ends cannot pick the same id.
  auto second = host_->Open();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)->id(), 3u);
}

TEST_F(SessionPairTest, TransfersManyWindowsBothWaysAtOnce) {
  auto [host_side, plugin_side] = HostStream();
  const std::string up = RandomBytes(3 << 20, 1);
  // The upward data is exactly 12 windows of 262144 bytes; this one is 8 windows plus 12345 bytes,
  // so its end does not fall on a window boundary.
  const std::string down = RandomBytes((2 << 20) + 12345, 2);
  std::string got_up, got_down;
  // Both readers must run while the writers do, since a writer stops after one window until the
  // reader's updates give it more. The init-capture copies the shared pointer, as a structured
  // binding cannot portably be captured by name in C++17.
  std::thread reader_up([&, s = plugin_side] { got_up = ReadAll(*s); });
  std::thread reader_down([&, s = host_side] { got_down = ReadAll(*s); });
  std::thread writer_down([&, s = plugin_side] {
    EXPECT_TRUE(s->Write(down).ok());
    EXPECT_TRUE(s->Close().ok());
  });
  EXPECT_TRUE(host_side->Write(up).ok());
  EXPECT_TRUE(host_side->Close().ok());
  writer_down.join();
  reader_up.join();
  reader_down.join();
  // Comparing inside EXPECT_TRUE prints two sizes on a mismatch, where EXPECT_EQ would print
  // megabytes of random bytes.
  EXPECT_TRUE(got_up == up) << got_up.size() << " bytes of " << up.size();
  EXPECT_TRUE(got_down == down) << got_down.size() << " of " << down.size();
  // Both sides closed: the streams leave both tables.
  EXPECT_EQ(plugin_->NumStreams(), 0u);
  EXPECT_EQ(host_->NumStreams(), 0u);
}

TEST_F(SessionPairTest, HalfCloseLetsTheOtherSideFinishWriting) {
  auto [host_side, plugin_side] = HostStream();
  ASSERT_TRUE(host_side->Write("request").ok());
  ASSERT_TRUE(host_side->Close().ok());
  EXPECT_EQ(ReadAll(*plugin_side), "request");
  // Refused locally: Close has moved the host's stream to its local-closed state, which
  // WriteFrames checks before it builds a frame.
  EXPECT_EQ(host_side->Write("more").message(), kErrStreamClosed);
  // Remote-closed: writing stays allowed.
  ASSERT_TRUE(plugin_side->Write("response").ok());
  ASSERT_TRUE(plugin_side->Close().ok());
  EXPECT_EQ(ReadAll(*host_side), "response");
  EXPECT_TRUE(plugin_side->Close().ok());  // idempotent
  // No waiting is needed here: the plug-in had already seen the host's FIN, so its own Close
  // removed the stream before returning.
  EXPECT_EQ(plugin_->NumStreams(), 0u);
}

TEST_F(SessionPairTest, PingRoundTrips) {
  for (int i = 0; i < 3; ++i) {
    absl::StatusOr<absl::Duration> rtt = host_->Ping();
    ASSERT_TRUE(rtt.ok()) << rtt.status();
    EXPECT_GE(*rtt, absl::ZeroDuration());
  }
  EXPECT_TRUE(plugin_->Ping().ok());
}

TEST_F(SessionPairTest, DeadlinesEndWaitingReadsAndWrites) {
  auto [host_side, plugin_side] = HostStream();
  plugin_side->SetReadDeadline(absl::Now() + absl::Milliseconds(50));
  char c;
  // Nothing was sent yet, so Read finds no bytes and sleeps until the deadline passes.
  EXPECT_EQ(plugin_side->Read(&c, 1).status().message(), kErrTimeout);

  // A full window and a reader that does not read: the writer waits.
  ASSERT_TRUE(host_side->Write(std::string(kMaxStreamWindow, 'a')).ok());
  host_side->SetWriteDeadline(absl::Now() + absl::Milliseconds(50));
  // The write before took all 262144 bytes of credit, so even one byte has to wait. The timed-out
  // "b" takes no credit and sends no frame, which is why the read below gets exactly one window.
  EXPECT_EQ(host_side->Write("b").message(), kErrTimeout);

  // Moving the deadline away lets the blocked reader go on.
  plugin_side->SetDeadline(absl::InfiniteFuture());
  host_side->SetDeadline(absl::InfiniteFuture());
  EXPECT_EQ(ReadExactly(*plugin_side, kMaxStreamWindow).size(), kMaxStreamWindow);
  // Reading the whole window returns more than half of it as credit, so updates go out. This write
  // may still have to wait for one to arrive, hence the deadline moved to infinity.
  ASSERT_TRUE(host_side->Write("c").ok());
}

TEST_F(SessionPairTest, CloseWakesEveryWaiterWithSessionShutdown) {
  auto [host_side, plugin_side] = HostStream();
  absl::Status read_error, accept_error;
  std::thread reader([&, s = plugin_side] {
    char c;
    read_error = s->Read(&c, 1).status();
  });
  std::thread acceptor([&] { accept_error = plugin_->Accept().status(); });
  // Gives both threads time to block, so that Close has real waiters to wake.
  absl::SleepFor(absl::Milliseconds(50));
  plugin_->Close();
  // The two statuses are plain variables written by the threads; joining first is what makes
  // reading them below free of a race.
  reader.join();
  acceptor.join();
  EXPECT_EQ(read_error.message(), kErrSessionShutdown);
  EXPECT_EQ(accept_error.message(), kErrSessionShutdown);
  EXPECT_EQ(plugin_side->Write("x").message(), kErrSessionShutdown);
  EXPECT_EQ(plugin_->Open().status().message(), kErrSessionShutdown);
  // The other end sees its connection end too, without any go-away.
  EXPECT_FALSE(host_->Wait().ok());
  char c;
  EXPECT_EQ(host_side->Read(&c, 1).status().message(), kErrSessionShutdown);
}

// A writer blocked in the middle of its own frame when the session closes:
// the descriptor number, free again once Close returns, must never receive
// what that writer still had to send.
TEST(SessionCloseTest, NoFrameBytesReachAReusedDescriptor) {
  // Four windows' worth, though the raw peer grants no credit beyond the first window, so the
  // writer cannot get past its first frame of 262144 bytes. Each round joins its writer, so the
  // string outlives every use.
  const std::string data(1 << 20, 'w');
  // The outcome depends on timing, so the race is run many times.
  for (int round = 0; round < 1000; ++round) {
    auto [a, b] = SocketPair();
    // Noted before the move, since afterwards `a` no longer holds the descriptor.
    const int number = a.get();
    Config c = ShortTimers();
    c.keepalive = false;
    auto session = Session::Start(std::move(a), Role::kAccepting, c);
    ASSERT_TRUE(session.ok());
    RawPeer peer(std::move(b));
    // Opens stream 1 by hand, as a connecting session would: a SYN on a window update with an
    // increment of 0.
    peer.Send(FrameType::kWindowUpdate, kFlagSyn, 1, 0);
    auto stream = (*session)->Accept();
    ASSERT_TRUE(stream.ok());
    // The peer reads nothing: the first frame fills the socket and waits.
    std::thread writer([s = *stream, &data] { (void)s->Write(data); });
    // Varies how far the writer gets before Close: round 10 gives 10 % 7 * 100 = 300 microseconds,
    // and the range is 0 to 600.
    absl::SleepFor(absl::Microseconds(round % 7 * 100));
    (*session)->Close();
    // POSIX hands out the lowest free descriptor number, so opening a pair right after Close is
    // likely to get the old one back.
    auto [reused, far] = SocketPair();
    writer.join();
    // The join comes first so that the writer has sent all it ever will, and so that `continue`
    // does not destroy a running thread. A round that got another number proves nothing and is
    // skipped.
    if (reused.get() != number) continue;
    char c1;
    // With both ends open and nothing queued, a non-blocking recv returns -1; a stray frame byte
    // would make it return 1.
    EXPECT_EQ(::recv(far.get(), &c1, 1, MSG_DONTWAIT), -1)
        << "round " << round << ": frame bytes reached a reused descriptor";
  }
}

}  // namespace
}  // namespace corvane::pluginframework::mux
