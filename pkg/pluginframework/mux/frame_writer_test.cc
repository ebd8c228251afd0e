#include "pkg/pluginframework/mux/frame_writer.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "pkg/pluginframework/mux/error_texts.h"
#include "pkg/pluginframework/mux/testing/raw_peer.h"
#include "pkg/pluginframework/mux/testing/socket_pair.h"

namespace corvane::pluginframework::mux::internal {
namespace {

using testing::Frame;
using testing::RawPeer;
using testing::SocketPair;

// A writer on one end of a socket pair, with its send thread; the other end
// reads raw frames.
class FrameWriterTest : public ::testing::Test {
 protected:
  void Start(absl::Duration write_timeout) {
    auto [mine, theirs] = SocketPair();
    ASSERT_EQ(::fcntl(mine.get(), F_SETFL, O_NONBLOCK), 0);
    socket_ = std::move(mine);
    peer_ = std::make_unique<RawPeer>(std::move(theirs));
    writer_ = std::make_unique<FrameWriter>(socket_.get(), write_timeout, nullptr,
                                            [this](absl::Status error) {
                                              absl::MutexLock l(&mu_);
                                              failures_.push_back(std::move(error));
                                            });
    send_thread_ = std::thread([this] { writer_->Run(); });
  }
  void SetUp() override { Start(absl::Seconds(10)); }
  // As the session ends: the socket's shutdown wakes a blocked write.
  void TearDown() override {
    writer_->Close();
    ::shutdown(socket_.get(), SHUT_RDWR);
    send_thread_.join();
    writer_->AwaitNoWriter();
  }

  std::vector<absl::Status> failures() {
    absl::MutexLock l(&mu_);
    return failures_;
  }

  posix::UniqueFd socket_;
  std::unique_ptr<RawPeer> peer_;
  std::unique_ptr<FrameWriter> writer_;
  std::thread send_thread_;
  absl::Mutex mu_;
  std::vector<absl::Status> failures_ ABSL_GUARDED_BY(mu_);
};

// Senders on many threads at once, waiting or not: every frame arrives
// whole, and each sender's frames in the order it sent them.
TEST_F(FrameWriterTest, FramesArriveWholeAndInEachSendersOrder) {
  constexpr int kSenders = 8, kFrames = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([this, t] {
      const std::string payload(1000 + t * 3000, static_cast<char>('a' + t));
      for (int i = 0; i < kFrames; ++i) {
        if (t % 2 == 0) {
          ASSERT_TRUE(writer_
                          ->Send(Header::Make(FrameType::kData, 0, t + 1, payload.size()),
                                 {.bytes = payload})
                          .ok());
        } else {
          writer_->SendNoWait(Header::Make(FrameType::kWindowUpdate, 0, t + 1, i),
                              /*may_block=*/true);
        }
      }
    });
  }
  std::map<uint32_t, int> seen;
  for (int n = 0; n < kSenders * kFrames; ++n) {
    std::optional<Frame> f = peer_->Next(absl::Seconds(30));
    ASSERT_TRUE(f) << "after " << n << " frames";
    const uint32_t t = f->header.stream_id - 1;
    ASSERT_LT(t, static_cast<uint32_t>(kSenders));
    if (t % 2 == 0) {
      EXPECT_EQ(f->payload, std::string(1000 + t * 3000, static_cast<char>('a' + t)));
    } else {
      EXPECT_EQ(f->header.length, static_cast<uint32_t>(seen[t]));
    }
    ++seen[t];
  }
  for (std::thread& s : senders) s.join();
  EXPECT_TRUE(failures().empty());
}

// A peer that never reads: frames nobody waits for are dropped beyond the
// queue's bound instead of piling up or holding the caller, and a waiting
// sender gives up at its write time-out.
TEST_F(FrameWriterTest, APeerThatNeverReadsBoundsTheQueueAndTimesOutTheWait) {
  TearDown();
  Start(absl::Milliseconds(300));
  const absl::Time start = absl::Now();
  for (int i = 0; i < 100000; ++i) {
    writer_->SendNoWait(Header::Make(FrameType::kWindowUpdate, 0, 1, i));
  }
  EXPECT_LT(absl::Now() - start, absl::Seconds(20));  // nothing waited
  const std::string big(4 << 20, 'x');
  absl::Status sent =
      writer_->Send(Header::Make(FrameType::kData, 0, 1, big.size()), {.bytes = big});
  EXPECT_EQ(sent.code(), absl::StatusCode::kDeadlineExceeded) << sent;
  // What fitted in the socket and the queue goes out; far fewer frames
  // than were offered.
  ::shutdown(peer_->fd(), SHUT_WR);
  int received = 0;
  while (peer_->Next(absl::Milliseconds(500))) ++received;
  EXPECT_LT(received, 100000);
}

// Close fails the frames still queued and every later one.
TEST_F(FrameWriterTest, CloseFailsLaterFramesWithSessionShutdown) {
  writer_->Close();
  EXPECT_EQ(writer_->Send(Header::Make(FrameType::kPing, 0, 0, 1)).message(), kErrSessionShutdown);
  writer_->SendNoWait(Header::Make(FrameType::kPing, 0, 0, 2));
  EXPECT_FALSE(peer_->Next(absl::Milliseconds(100)).has_value());
}

}  // namespace
}  // namespace corvane::pluginframework::mux::internal
