/*
 * Tests MuxListener on top of a QueueListener, with the test playing the host through either a
 * full HostSession or a RawPeer that sends single frames. The fixture wraps a fresh listener
 * before each test, and tests that need another time-out or a failing main listener replace it.
 * Calls that may block in Accept run on a thread of their own, and their results are read only
 * after the join. The tests cover bridged data, refused streams, establishment errors and closing.
 */
#include "pkg/pluginframework/mux/mux_listener.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include <string>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/pluginframework/mux/testing/capturing_logger.h"
#include "pkg/pluginframework/mux/testing/queue_listener.h"
#include "pkg/pluginframework/mux/testing/raw_peer.h"
#include "pkg/pluginhost/mux_host.h"

namespace corvane::pluginframework::mux {
namespace {

using pluginhost::HostSession;
using testing::CapturingLogger;
using ::testing::Contains;
using testing::Frame;
using ::testing::HasSubstr;
using testing::QueueListener;
using testing::RawPeer;

// Does a single read of at most 256 bytes, enough for the short texts used here. End of stream and
// errors both give an empty string, so the caller's comparison fails.
std::string ReadSome(int fd) {
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, n) : std::string();
}

// MSG_NOSIGNAL turns a write to a closed peer into a failed assertion instead of a SIGPIPE that
// ends the test program. A failed ASSERT leaves only this helper, not the calling test.
void WriteString(int fd, const std::string& s) {
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

class MuxListenerTest : public ::testing::Test {
 protected:
  // Calling it again destroys the previous listener, which closes it and joins its thread; main_
  // by then points to the new queue.
  void Wrap(absl::Duration establish_timeout = absl::Seconds(5)) {
    auto main = std::make_unique<QueueListener>();
    main_ = main.get();
    MuxListener::Options options;
    options.logger = log_;
    options.establish_timeout = establish_timeout;
    listener_ = MuxListener::Wrap(std::move(main), options).value();
  }
  void SetUp() override { Wrap(); }

  // Returns null after recording the failure, so callers assert on the result before using it.
  std::unique_ptr<HostSession> ConnectHost() {
    auto host = HostSession::Start(main_->Connect());
    EXPECT_TRUE(host.ok()) << host.status();
    return host.ok() ? *std::move(host) : nullptr;
  }

  std::shared_ptr<CapturingLogger> log_ = std::make_shared<CapturingLogger>();
  // Owned by listener_, so it is valid only while the listener that Wrap made is alive.
  QueueListener* main_ = nullptr;
  std::unique_ptr<MuxListener> listener_;
};

// Both rounds use one host connection, so the second text proves that a further stream is served
// on it. The host writes before the plug-in accepts: the text has to be kept until the stream is
// bridged.
TEST_F(MuxListenerTest, ServesEachHostStreamAsAConnection) {
  std::unique_ptr<HostSession> host = ConnectHost();
  ASSERT_NE(host, nullptr);
  for (const std::string text : {"first", "second"}) {
    auto at_host = host->OpenSocket();
    ASSERT_TRUE(at_host.ok());
    WriteString(at_host->get(), text);
    auto at_plugin = listener_->Accept();
    ASSERT_TRUE(at_plugin.ok()) << at_plugin.status();
    EXPECT_EQ(ReadSome(at_plugin->get()), text);
    WriteString(at_plugin->get(), "re: " + text);
    EXPECT_EQ(ReadSome(at_host->get()), "re: " + text);
  }
  EXPECT_EQ(listener_->Address(), "/tmp/plugin-test");
  EXPECT_EQ(listener_->Network(), "unix");
  std::vector<std::string> lines = log_->lines();
  EXPECT_THAT(lines, Contains("accepting initial connection addr /tmp/plugin-test"));
  EXPECT_THAT(lines, Contains("initial server connection accepted addr "
                              "/tmp/plugin-test"));
  EXPECT_THAT(lines, Contains("sending conn to default listener"));
}

// Many windows' worth each way at once, through the sockets at both ends,
// with readers that fall behind now and then.
TEST_F(MuxListenerTest, BridgedSocketsCarryBulkDataIntact) {
  std::unique_ptr<HostSession> host = ConnectHost();
  ASSERT_NE(host, nullptr);
  auto at_host = host->OpenSocket();
  ASSERT_TRUE(at_host.ok());
  auto at_plugin = listener_->Accept();
  ASSERT_TRUE(at_plugin.ok());
  std::string up(5 << 20, '\0'), down(3 << 20, '\0');
  // The i / 4096 term makes neighbouring 4096-byte blocks differ, so a lost or swapped block
  // shows. Without it they would be equal, as 4096 * 7 is a multiple of 256: byte 0 is 0 and byte
  // 4096 is 1.
  for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>(i * 7 + i / 4096);
  for (size_t i = 0; i < down.size(); ++i) down[i] = static_cast<char>(i * 13 + 1);
  // send may take less than offered, so the loop advances by what it took. Shutting down the write
  // side at the end gives the far reader its end of stream, without which receive_all would not
  // return.
  auto send_all = [](int fd, const std::string& data) {
    for (size_t done = 0; done < data.size();) {
      ssize_t n = ::send(fd, data.data() + done, std::min<size_t>(data.size() - done, 100000),
                         MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      done += n;
    }
    ::shutdown(fd, SHUT_WR);
  };
  auto receive_all = [](int fd, std::string& out) {
    char buf[50000];
    for (int i = 0;; ++i) {
      // Pauses before reads 0, 50, 100 and so on, which lets data back up towards the sender.
      if (i % 50 == 0) absl::SleepFor(absl::Milliseconds(5));
      ssize_t n = ::read(fd, buf, sizeof buf);
      // An error ends the loop just as end of stream does; the comparison with the sent data then
      // shows what is missing.
      if (n <= 0) return;
      out.append(buf, n);
    }
  };
  // Both directions need their reader running while they write, or a writer could block for good
  // once the buffers between them are full. The fourth flow, host to plug-in, runs on the test's
  // own thread.
  std::string got_up, got_down;
  std::thread plugin_reader([&] { receive_all(at_plugin->get(), got_up); });
  std::thread host_reader([&] { receive_all(at_host->get(), got_down); });
  std::thread plugin_writer([&] { send_all(at_plugin->get(), down); });
  send_all(at_host->get(), up);
  plugin_writer.join();
  plugin_reader.join();
  host_reader.join();
  // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not megabytes of data.
  EXPECT_TRUE(got_up == up) << got_up.size() << " of " << up.size();
  EXPECT_TRUE(got_down == down) << got_down.size() << " of " << down.size();
}

TEST_F(MuxListenerTest, NeverServesASecondSocketConnection) {
  std::unique_ptr<HostSession> host = ConnectHost();
  ASSERT_NE(host, nullptr);
  // The answered ping proves that the first connection is the established one before the second is
  // made.
  ASSERT_TRUE(host->session().Ping().ok());
  RawPeer second(main_->Connect());
  // Either frame would draw a reply from a running session, so silence shows that nothing serves
  // this connection.
  second.Send(FrameType::kWindowUpdate, kFlagSyn, 1, 0);
  second.Send(FrameType::kPing, kFlagSyn, 0, 1);
  EXPECT_FALSE(second.Next(absl::Milliseconds(200)).has_value());
  EXPECT_EQ(main_->accepted(), 1);
  // The first connection still works.
  auto at_host = host->OpenSocket();
  ASSERT_TRUE(at_host.ok());
  EXPECT_TRUE(listener_->Accept().ok());
}

// Out of descriptors, a stream cannot be bridged: that stream alone is
// refused with RST (logged once for the burst) and Accept serves the next.
TEST_F(MuxListenerTest, AStreamThatCannotBeBridgedIsRefusedAndServingGoesOn) {
  RawPeer host(main_->Connect());
  host.Send(FrameType::kPing, kFlagSyn, 0, 1);
  // The reply shows that the session is running before descriptors run out, so that only bridging
  // is hit by the shortage.
  ASSERT_TRUE(host.Next());  // established
  absl::StatusOr<posix::UniqueFd> served;
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor number below the limit is taken.
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit low = saved;
  // The limit is one above the highest usable number: with 9 as the highest, a limit of 10 leaves
  // 0 to 9, and the loop below fills the gaps until open fails.
  low.rlim_cur = highest + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<posix::UniqueFd> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    fillers.emplace_back(fd);
  }
  // Accept does not return for the two refused streams, only once stream 5 is bridged, so it needs
  // its own thread.
  std::thread server([&] { served = listener_->Accept(); });
  host.Send(FrameType::kWindowUpdate, kFlagSyn, 1, 0);
  host.Send(FrameType::kWindowUpdate, kFlagSyn, 3, 0);
  // Accepting acknowledges a stream before it is bridged: ACK, then RST.
  std::vector<uint32_t> reset;
  // Passes over the ACK frames and stops after two resets, or when 10 seconds bring no frame.
  for (std::optional<Frame> f; reset.size() < 2 && (f = host.Next(absl::Seconds(10)));) {
    if (f->header.flags & kFlagRst) reset.push_back(f->header.stream_id);
  }
  // Descriptors and limit are restored before stream 5 is sent, so that its bridge can be made.
  fillers.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(reset, (std::vector<uint32_t>{1, 3}));
  host.Send(FrameType::kWindowUpdate, kFlagSyn, 5, 0);
  server.join();
  ASSERT_TRUE(served.ok()) << served.status();
  // Being the very next frame, the ACK also shows that nothing else was sent after the two resets.
  std::optional<Frame> ack = host.Next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->header, testing::H(FrameType::kWindowUpdate, kFlagAck, 5, 0));
  EXPECT_EQ(log_->Count("cannot be bridged"), 1) << log_->Joined();
  EXPECT_THAT(log_->lines(), Contains("streams are bridged again"));
}

// No host connects, so only the time-out can end the wait.
TEST_F(MuxListenerTest, FailsAfterTheEstablishmentTimeout) {
  Wrap(absl::Milliseconds(100));
  absl::StatusOr<posix::UniqueFd> conn = listener_->Accept();
  EXPECT_EQ(conn.status().message(),
            "multiplexed connection not established: timed out waiting for "
            "connection to be established");
}

TEST_F(MuxListenerTest, PassesTheMainAcceptErrorOnceThenSaysNoError) {
  auto main = std::make_unique<QueueListener>();
  // Set before Wrap, whose thread calls Accept on the main listener at once. The fixture's main_
  // is not updated here and must not be used after the replacement.
  main->FailAccept(absl::InternalError("accept: too many open files"));
  MuxListener::Options options;
  listener_ = MuxListener::Wrap(std::move(main), options).value();
  EXPECT_EQ(listener_->Accept().status().message(),
            "multiplexed connection not established: accept: too many open "
            "files");
  // Accept has taken the stored error, and OpenStream shares that state, so it gets the later
  // message.
  EXPECT_EQ(listener_->OpenStream().status().message(),
            "multiplexed connection not established: no connection "
            "established and no error received");
}

// Needs no sleep: Accept has to fail whether the host closes before or during the call.
TEST_F(MuxListenerTest, AcceptFailsOnceTheConnectionEnds) {
  std::unique_ptr<HostSession> host = ConnectHost();
  ASSERT_NE(host, nullptr);
  absl::Status error;
  std::thread server([&] { error = listener_->Accept().status(); });
  host->Close();
  server.join();
  EXPECT_FALSE(error.ok());
}

TEST_F(MuxListenerTest, CloseWakesAcceptAndClosesTheMainListener) {
  std::unique_ptr<HostSession> host = ConnectHost();
  ASSERT_NE(host, nullptr);
  absl::Status error;
  std::thread server([&] { error = listener_->Accept().status(); });
  // Gives the connection time to be established and Accept time to block. The message is compared
  // whole, and a Close before establishment would add the "not established" prefix.
  absl::SleepFor(absl::Milliseconds(50));
  listener_->Close();
  server.join();
  EXPECT_EQ(error.message(), kErrSessionShutdown);
  EXPECT_TRUE(main_->closed());
  // The host's session ends as well, since closing the listener closes the session they share.
  EXPECT_FALSE(host->session().Wait().ok());
  listener_->Close();  // idempotent
}

TEST_F(MuxListenerTest, CloseBeforeAnyConnectionEndsWaits) {
  // Far longer than the test should take, so that Close and not the time-out ends the wait. The
  // error is matched as a substring because EstablishedSession puts its prefix before it.
  Wrap(absl::Seconds(30));
  absl::Status error;
  std::thread server([&] { error = listener_->Accept().status(); });
  absl::SleepFor(absl::Milliseconds(50));
  listener_->Close();
  server.join();
  EXPECT_THAT(error.message(), HasSubstr(kErrSessionShutdown));
}

}  // namespace
}  // namespace corvane::pluginframework::mux
