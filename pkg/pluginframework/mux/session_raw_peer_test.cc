// The accepting session against a peer that speaks raw frames: what it
// answers, refuses and ends the connection for.
#include "pkg/pluginframework/mux/session.h"

#include <map>
#include <string>
#include <thread>

#include "absl/synchronization/notification.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/pluginframework/mux/frame.h"
#include "pkg/pluginframework/mux/testing/capturing_logger.h"
#include "pkg/pluginframework/mux/testing/raw_peer.h"
#include "pkg/pluginframework/mux/testing/socket_pair.h"
#include "pkg/pluginframework/mux/testing/stream_reading.h"

namespace corvane::pluginframework::mux {
namespace {

using testing::CapturingLogger;
using testing::Frame;
using testing::H;
using ::testing::HasSubstr;
using testing::ProtocolErrorGoAwayBeforeClose;
using testing::RawPeer;
using testing::ReadAll;
using testing::ReadExactly;
using testing::ShortTimers;
using testing::SocketPair;

// Short timers and no keep-alive pings to skip over.
Config QuietConfig() {
  Config c = ShortTimers();
  c.keepalive = false;
  return c;
}

// Connects an accepting Session to a RawPeer over a socket pair. SetUp starts a quiet session; a
// test that needs another configuration calls Start again, which replaces both ends but keeps the
// same log_.
class RawPeerTest : public ::testing::Test {
 protected:
  // On a second call, assigning session_ destroys the earlier Session and so joins its threads
  // before the old peer goes. A failed ASSERT here leaves only this helper, not the test that
  // called it.
  void Start(Config config) {
    config.logger = log_;
    auto [a, b] = SocketPair();
    auto session = Session::Start(std::move(a), Role::kAccepting, config);
    ASSERT_TRUE(session.ok());
    session_ = std::move(*session);
    peer_ = std::make_unique<RawPeer>(std::move(b));
  }
  void SetUp() override { Start(QuietConfig()); }

  // The peer opens stream `id`, and the session accepts and acknowledges
  // it. Null on failure.
  std::shared_ptr<Stream> PeerOpens(uint32_t id) {
    // The order matters: the ACK is sent by Accept, so waiting for it before accepting would find
    // nothing.
    peer_->Send(FrameType::kWindowUpdate, kFlagSyn, id, 0);
    absl::StatusOr<std::shared_ptr<Stream>> stream = session_->Accept();
    EXPECT_TRUE(stream.ok()) << stream.status();
    ExpectNext(H(FrameType::kWindowUpdate, kFlagAck, id, 0));
    return stream.value_or(nullptr);
  }

  // The next frame has `header`; returns its payload.
  std::string ExpectNext(const Header& header) {
    std::optional<Frame> f = peer_->Next();
    // EXPECT, as ASSERT cannot be used in a function that returns a value; the early return keeps
    // the empty optional from being read.
    EXPECT_TRUE(f) << "no frame, expected " << ::testing::PrintToString(header);
    if (!f) return "";
    EXPECT_EQ(f->header, header);
    return f->payload;
  }

  // Frames expected within a short time: none.
  void ExpectSilence() {
    // Shows only that nothing came within 100 ms. The message reads f->header only when the check
    // fails, that is, when there is a frame.
    std::optional<Frame> f = peer_->Next(absl::Milliseconds(100));
    EXPECT_FALSE(f.has_value()) << ::testing::PrintToString(f->header);
  }

  std::shared_ptr<CapturingLogger> log_ = std::make_shared<CapturingLogger>();
  std::unique_ptr<Session> session_;
  std::unique_ptr<RawPeer> peer_;
};

TEST_F(RawPeerTest, SynIsAnsweredWithAckOnceAccepted) {
  peer_->Send(FrameType::kWindowUpdate, kFlagSyn, 1, 0);
  // The SYN alone brings no answer; the ACK waits until the application accepts the stream.
  ExpectSilence();
  auto stream = session_->Accept();
  ASSERT_TRUE(stream.ok());
  ExpectNext(H(FrameType::kWindowUpdate, kFlagAck, 1, 0));

  // A data frame with SYN opens a stream and delivers its payload; parity
  // is not checked.
  peer_->SendData(kFlagSyn, 4, "abc");
  auto second = session_->Accept();
  ASSERT_TRUE(second.ok());
  // Id 4 has the parity of the session's own opens and is still taken from the peer.
  EXPECT_EQ((*second)->id(), 4u);
  EXPECT_EQ(ReadExactly(**second, 3), "abc");
  // The first frame the plug-in sends carries the ACK; then nothing is owed.
  ASSERT_TRUE((*stream)->Write("hi").ok());
  // The ACK for stream 4 went out during its Accept, ahead of "hi". The data frame then carries no
  // flags, as stream 1 was acknowledged earlier.
  ExpectNext(H(FrameType::kWindowUpdate, kFlagAck, 4, 0));
  EXPECT_EQ(ExpectNext(H(FrameType::kData, 0, 1, 2)), "hi");
}

TEST_F(RawPeerTest, PingWithSynIsEchoedWithAck) {
  // The value 7 travels in the header's length field and comes back unchanged, with no payload
  // behind it.
  peer_->Send(FrameType::kPing, kFlagSyn, 0, 7);
  ExpectNext(H(FrameType::kPing, kFlagAck, 0, 7));
}

TEST_F(RawPeerTest, RefusesStreamsBeyondTheBacklogWithRst) {
  Config c = QuietConfig();
  c.accept_backlog = 2;
  Start(c);
  // Nothing is accepted yet, so streams 1 and 3 fill the backlog of 2 and stream 5 is one too
  // many.
  peer_->Send(FrameType::kWindowUpdate, kFlagSyn, 1, 0);
  peer_->Send(FrameType::kWindowUpdate, kFlagSyn, 3, 0);
  peer_->SendData(kFlagSyn, 5, "dropped");
  ExpectNext(H(FrameType::kWindowUpdate, kFlagRst, 5, 0));
  EXPECT_THAT(log_->Joined(), HasSubstr("resetting stream 5"));
  // The connection goes on and the queued streams are still there.
  for (uint32_t id : {1u, 3u}) {
    auto s = session_->Accept();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->id(), id);
  }
  EXPECT_FALSE(session_->IsClosed());
}

// Beyond max_streams the newcomer gets RST, the burst logged once; once a
// stream ends there is room again.
TEST_F(RawPeerTest, RefusesStreamsBeyondTheCapUntilOneEnds) {
  Config c = QuietConfig();
  c.max_streams = 2;
  Start(c);
  for (uint32_t id : {1u, 3u}) {
    peer_->Send(FrameType::kWindowUpdate, kFlagSyn, id, 0);
    // Accepting at once keeps the accept queue empty, so the refusals below come from the cap on
    // the table and not from the backlog.
    ASSERT_TRUE(session_->Accept().ok());
    std::optional<Frame> ack = peer_->Next();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->header, H(FrameType::kWindowUpdate, kFlagAck, id, 0));
  }
  for (uint32_t id : {5u, 7u, 9u}) {
    peer_->SendData(kFlagSyn, id, "refused");
    std::optional<Frame> rst = peer_->Next();
    ASSERT_TRUE(rst);
    EXPECT_EQ(rst->header, H(FrameType::kWindowUpdate, kFlagRst, id, 0));
  }
  EXPECT_EQ(session_->NumStreams(), 2u);
  // Frames are handled in order, so stream 1 has left the table by the time the SYN for 11 is
  // looked at.
  peer_->Send(FrameType::kWindowUpdate, kFlagRst, 1, 0);
  peer_->Send(FrameType::kWindowUpdate, kFlagSyn, 11, 0);
  auto s = session_->Accept();
  ASSERT_TRUE(s.ok()) << s.status();
  EXPECT_EQ((*s)->id(), 11u);
  EXPECT_FALSE(session_->IsClosed());
  EXPECT_EQ(log_->Count("refusing new streams"), 1) << log_->Joined();
  // Streams 5, 7 and 9 make three refusals, reported when stream 11 is admitted.
  EXPECT_THAT(log_->Joined(), HasSubstr("3 were refused"));
}

// Reset refuses a stream: the peer gets RST, this end's operations fail,
// and the stream leaves the table.
TEST_F(RawPeerTest, ResetSendsRstAndEndsTheStream) {
  std::shared_ptr<Stream> s = PeerOpens(1);
  ASSERT_NE(s, nullptr);
  s->Reset();
  // The RST is the only frame sent: the repeated Reset further down has to stay silent.
  ExpectNext(H(FrameType::kWindowUpdate, kFlagRst, 1, 0));
  EXPECT_EQ(s->Write("x").message(), kErrStreamReset);
  char c;
  EXPECT_EQ(s->Read(&c, 1).status().message(), kErrStreamReset);
  EXPECT_EQ(session_->NumStreams(), 0u);
  s->Reset();
  ExpectSilence();
}

TEST_F(RawPeerTest, FramesForUnknownStreamsAreDropped) {
  peer_->SendData(0, 9, "nobody");
  peer_->Send(FrameType::kWindowUpdate, 0, 11, 1000);
  // The ping marks the end of the dropped frames. Its answer shows that the 6 payload bytes of
  // "nobody" were skipped, so the next headers were read from the right place.
  peer_->Send(FrameType::kPing, kFlagSyn, 0, 1);
  ExpectNext(H(FrameType::kPing, kFlagAck, 0, 1));
  EXPECT_THAT(log_->Joined(), HasSubstr("discarding data for stream: 9"));
}

TEST_F(RawPeerTest, WindowUpdatesWaitForHalfAWindow) {
  peer_->SendData(kFlagSyn, 1, std::string(100000, 'x'));
  auto stream = session_->Accept();
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE(peer_->Next());  // the ACK
  EXPECT_EQ(ReadExactly(**stream, 100000).size(), 100000u);
  // Reading 100000 bytes is not yet enough to announce. The next 50000 pass the threshold, and the
  // update then covers everything read since the start, 100000 + 50000 = 150000.
  ExpectSilence();
  peer_->SendData(0, 1, std::string(50000, 'y'));
  EXPECT_EQ(ReadExactly(**stream, 50000).size(), 50000u);
  ExpectNext(H(FrameType::kWindowUpdate, 0, 1, 150000));
}

TEST_F(RawPeerTest, DataFramesStayWithinTheSendWindow) {
  std::shared_ptr<Stream> stream = PeerOpens(1);
  ASSERT_NE(stream, nullptr);
  // Write needs its own thread, because 300000 bytes exceed the window and it blocks until the
  // peer grants more.
  std::thread writer([s = stream] { EXPECT_TRUE(s->Write(std::string(300000, 'z')).ok()); });
  size_t received = 0;
  while (received < kMaxStreamWindow) {
    std::optional<Frame> f = peer_->Next();
    ASSERT_TRUE(f);
    received += f->payload.size();
  }
  // The loop stops at or above the window, so equality shows that no frame went past it.
  EXPECT_EQ(received, kMaxStreamWindow);
  ExpectSilence();
  // The grant of 100000 is more than what is left, so the remainder arrives as a single frame.
  peer_->Send(FrameType::kWindowUpdate, 0, 1, 100000);
  ExpectNext(H(FrameType::kData, 0, 1, 300000 - kMaxStreamWindow));
  writer.join();
}

TEST_F(RawPeerTest, FinEndsReadingButNotWriting) {
  // SYN, payload and FIN in one frame: the stream is opened, filled and half-closed before Accept
  // returns it, and "last" is still read before the end shows.
  peer_->SendData(kFlagSyn | kFlagFin, 1, "last");
  auto stream = session_->Accept();
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE(peer_->Next());  // the ACK
  EXPECT_EQ(ReadAll(**stream), "last");
  ASSERT_TRUE((*stream)->Write("reply").ok());
  std::optional<Frame> data = peer_->Next();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, "reply");
  ASSERT_TRUE((*stream)->Close().ok());
  // The peer closed first, so this FIN completes the close and the stream leaves the table without
  // waiting for an answer.
  ExpectNext(H(FrameType::kWindowUpdate, kFlagFin, 1, 0));
  EXPECT_EQ(session_->NumStreams(), 0u);
}

TEST_F(RawPeerTest, ResetsAStreamWhoseCloseIsNeverAnswered) {
  std::shared_ptr<Stream> stream = PeerOpens(1);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(stream->Close().ok());
  ExpectNext(H(FrameType::kWindowUpdate, kFlagFin, 1, 0));
  // The FIN gets no reply, so the close timer fires and resets the stream. CloseTimedOut removes
  // it from the table before queueing the RST, which is why the count is already 0 once the RST
  // arrives.
  ExpectNext(H(FrameType::kWindowUpdate, kFlagRst, 1, 0));
  EXPECT_EQ(session_->NumStreams(), 0u);
  EXPECT_FALSE(session_->IsClosed());
}

TEST_F(RawPeerTest, RstFromThePeerResetsTheStream) {
  std::shared_ptr<Stream> stream = PeerOpens(1);
  ASSERT_NE(stream, nullptr);
  absl::Status read_error;
  // The read may begin before or after the RST is handled; it has to report the reset either way.
  std::thread reader([&, s = stream] {
    char c;
    read_error = s->Read(&c, 1).status();
  });
  peer_->Send(FrameType::kWindowUpdate, kFlagRst, 1, 0);
  // The reader is woken before the stream is taken out of the table, so its return does not yet
  // prove the removal. The ping exchange below does.
  reader.join();
  EXPECT_EQ(read_error.message(), kErrStreamReset);
  EXPECT_EQ(stream->Write("x").message(), kErrStreamReset);
  EXPECT_TRUE(stream->Close().ok());  // left alone
  // Frames are handled in order: once the ping is answered the RST was.
  peer_->Send(FrameType::kPing, kFlagSyn, 0, 1);
  ExpectNext(H(FrameType::kPing, kFlagAck, 0, 1));
  EXPECT_EQ(session_->NumStreams(), 0u);
}

TEST_F(RawPeerTest, OwnOpensSendSynAndEndTheConnectionWithoutAck) {
  auto stream = session_->Open();
  ASSERT_TRUE(stream.ok());
  // The accepting role numbers its own streams from 2 in steps of 2, so the second open gets 4.
  ExpectNext(H(FrameType::kWindowUpdate, kFlagSyn, 2, 0));
  auto next = session_->Open();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ((*next)->id(), 4u);
  peer_->Send(FrameType::kWindowUpdate, kFlagAck, 2, 0);
  // Stream 4 is never acknowledged: the open time-out ends the connection.
  EXPECT_FALSE(session_->Wait().ok());
  // Naming stream 4 shows that the ACK for stream 2 stopped that stream's timer.
  EXPECT_THAT(log_->Joined(), HasSubstr("stream 4"));
}

TEST_F(RawPeerTest, OwnOpensWaitWhileTooManyAwaitTheirAck) {
  Config c = QuietConfig();
  c.max_pending_opens = 1;
  Start(c);
  // The returned stream is dropped at once, but the table keeps it, and it fills the only pending
  // place until its ACK comes.
  ASSERT_TRUE(session_->Open().ok());
  std::optional<Frame> syn = peer_->Next();
  ASSERT_TRUE(syn);
  absl::Notification opened;
  std::thread second([&] {
    EXPECT_TRUE(session_->Open().ok());
    opened.Notify();
  });
  // No notification within 100 ms means that the second Open is blocked. The ACK for stream 2 then
  // frees the place and lets it go on.
  EXPECT_FALSE(opened.WaitForNotificationWithTimeout(absl::Milliseconds(100)));
  peer_->Send(FrameType::kWindowUpdate, kFlagAck, 2, 0);
  EXPECT_TRUE(opened.WaitForNotificationWithTimeout(absl::Seconds(5)));
  second.join();
  ExpectNext(H(FrameType::kWindowUpdate, kFlagSyn, 4, 0));
  peer_->Send(FrameType::kWindowUpdate, kFlagAck, 4, 0);
}

TEST_F(RawPeerTest, OwnOpensSkipIdsThePeerTook) {
  // The peer takes id 2, the very first this side would use, so Open has to move on to 4.
  peer_->Send(FrameType::kWindowUpdate, kFlagSyn, 2, 0);
  auto theirs = session_->Accept();
  ASSERT_TRUE(theirs.ok());
  auto mine = session_->Open();
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ((*mine)->id(), 4u);
  ASSERT_TRUE((*theirs)->Write("a").ok());
  ASSERT_TRUE((*mine)->Write("b").ok());
  std::map<uint32_t, std::string> data;
  // The ACK for stream 2 and the SYN for stream 4 come in between, so only data frames are
  // collected, by stream id.
  while (data.size() < 2) {
    std::optional<Frame> f = peer_->Next();
    ASSERT_TRUE(f);
    if (f->header.type == static_cast<uint8_t>(FrameType::kData)) {
      data[f->header.stream_id] = f->payload;
    }
  }
  EXPECT_EQ(data[2], "a");
  EXPECT_EQ(data[4], "b");
}

TEST_F(RawPeerTest, NothingSucceedsOnceAcceptReportsTheEnd) {
  peer_->SendData(kFlagSyn, 1, "early");
  auto stream = session_->Accept();
  ASSERT_TRUE(stream.ok());
  peer_.reset();
  // Accept waits here until the end is complete. By then the writer is closed and the streams are
  // marked, so the Write that follows cannot slip through.
  EXPECT_FALSE(session_->Accept().ok());
  EXPECT_EQ((*stream)->Write("late").message(), kErrSessionShutdown);
  // What arrived before the end can still be read; then the end shows.
  EXPECT_EQ(ReadExactly(**stream, 5), "early");
  char c;
  EXPECT_EQ((*stream)->Read(&c, 1).status().message(), kErrSessionShutdown);
  EXPECT_EQ(session_->NumStreams(), 0u);
}

TEST_F(RawPeerTest, GoAwayNormalStopsOwnOpensOnly) {
  peer_->SendData(kFlagSyn, 1, "before");
  auto stream = session_->Accept();
  ASSERT_TRUE(stream.ok());
  peer_->Send(FrameType::kGoAway, 0, 0, 0);
  peer_->Send(FrameType::kWindowUpdate, kFlagSyn, 3, 0);
  // Stream 3 was opened after the go-away, so accepting it proves that the go-away has been
  // handled; Open can be checked without further waiting.
  auto later = session_->Accept();
  ASSERT_TRUE(later.ok());
  EXPECT_EQ((*later)->id(), 3u);
  EXPECT_EQ(session_->Open().status().message(), kErrRemoteGoAway);
  EXPECT_EQ(ReadExactly(**stream, 6), "before");
  EXPECT_TRUE((*stream)->Write("after").ok());
}

TEST_F(RawPeerTest, KeepalivePingsCountUpAndEndTheConnectionUnanswered) {
  Config c = ShortTimers();
  c.keepalive_interval = absl::Milliseconds(50);
  c.write_timeout = absl::Milliseconds(300);
  Start(c);
  // Ping values start at 0 and go up by one. Each is answered with the same value, or the session
  // would end before the next.
  for (uint32_t value : {0u, 1u, 2u}) {
    std::optional<Frame> ping = peer_->Next();
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->header, H(FrameType::kPing, kFlagSyn, 0, value));
    peer_->Send(FrameType::kPing, kFlagAck, 0, value);
  }
  absl::Time unanswered_sent = absl::Now();
  std::optional<Frame> ping = peer_->Next();
  ASSERT_TRUE(ping);
  // The fourth ping, with value 3, is left unanswered on purpose.
  EXPECT_EQ(ping->header.length, 3u);
  EXPECT_EQ(session_->Wait().message(), kErrKeepaliveTimeout);
  // The clock was read right after the third reply, so about 50 ms of interval and 300 ms of
  // time-out lie in between. The bound of 200 ms leaves slack for a test thread that runs late.
  EXPECT_GE(absl::Now() - unanswered_sent, absl::Milliseconds(200));
  peer_->DrainUntilClosed();
  EXPECT_TRUE(peer_->closed());
}

// Conditions that end the connection: the end reason, and whether the
// plug-in tells the peer with a go-away of code 1 first.
struct FatalCase {
  std::string name;
  // Sends the frame or frames that should end the connection.
  std::function<void(RawPeer&)> send;
  std::string reason;
  bool go_away;

  // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its
  // raw bytes.
  friend void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }
};

class FatalFrameTest : public RawPeerTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FatalFrameTest, EndsTheConnection) {
  GetParam().send(*peer_);
  // Waiting first is fine for the go-away check, because a go-away is sent before the end and
  // stays readable at the peer.
  EXPECT_EQ(session_->Wait().message(), GetParam().reason);
  EXPECT_EQ(ProtocolErrorGoAwayBeforeClose(*peer_), GetParam().go_away);
  EXPECT_TRUE(peer_->closed());
  EXPECT_FALSE(log_->lines().empty());
  // Later operations fail, a waiting accept with the end reason.
  EXPECT_EQ(session_->Accept().status().message(), GetParam().reason);
  EXPECT_EQ(session_->Open().status().message(), kErrSessionShutdown);
}

// Only conditions handled by ProtocolViolation expect a go-away; bad headers and go-aways from the
// peer end the connection without one. The first two cases pass version and type as plain numbers
// to build headers the typed overload does not offer. DataBeyondWindow opens a stream and exceeds
// its full window by one byte in the same frame.
INSTANTIATE_TEST_SUITE_P(
    Conditions, FatalFrameTest,
    ::testing::Values(
        FatalCase{"Version1", [](RawPeer& p) { p.Send(1, 2, kFlagSyn, 0, 1); },
                  std::string(kErrInvalidVersion), false},
        FatalCase{"Type4", [](RawPeer& p) { p.Send(0, 4, 0, 0, 0); },
                  std::string(kErrInvalidMsgType), false},
        FatalCase{
            "DataBeyondWindow",
            [](RawPeer& p) { p.SendData(kFlagSyn, 1, std::string(kMaxStreamWindow + 1, 'x')); },
            std::string(kErrRecvWindowExceeded), true},
        FatalCase{"DuplicateSyn",
                  [](RawPeer& p) {
                    // The first SYN puts stream 1 in the table, where it counts as taken though it
                    // is never accepted; the second is the duplicate.
                    p.Send(FrameType::kWindowUpdate, kFlagSyn, 1, 0);
                    p.Send(FrameType::kWindowUpdate, kFlagSyn, 1, 0);
                  },
                  std::string(kErrDuplicateStream), true},
        FatalCase{"SecondFin",
                  [](RawPeer& p) {
                    // FIN together with SYN already leaves the stream closed from the peer's side,
                    // so the next FIN is unexpected.
                    p.Send(FrameType::kWindowUpdate, kFlagSyn | kFlagFin, 1, 0);
                    p.Send(FrameType::kWindowUpdate, kFlagFin, 1, 0);
                  },
                  std::string(kErrUnexpectedFlag), true},
        FatalCase{"GoAwayProtocolError", [](RawPeer& p) { p.Send(FrameType::kGoAway, 0, 0, 1); },
                  "go away received: protocol error", false},
        FatalCase{"GoAwayInternalError", [](RawPeer& p) { p.Send(FrameType::kGoAway, 0, 0, 2); },
                  "go away received: internal error", false},
        FatalCase{"GoAwayUnknownCode", [](RawPeer& p) { p.Send(FrameType::kGoAway, 0, 0, 9); },
                  std::string(kErrUnexpectedGoAway), false}),
    [](const auto& info) { return info.param.name; });

TEST_F(RawPeerTest, PeerClosingIsNotReported) {
  peer_.reset();
  EXPECT_FALSE(session_->Wait().ok());
  // The log can be compared right after Wait, since a failed read is logged before the connection
  // is ended. Here the close comes while the next header is awaited, which stays unlogged.
  EXPECT_EQ(log_->lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvane::pluginframework::mux
