// The plug-in executable with multiplexing on, against a host that speaks
// the multiplexing protocol badly: one that floods frames, one that stops
// reading. The plug-in must stay within bounded memory and threads and end
// the connection only where the protocol says.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "cmd/corvane-tavrin-plugin/testing/system_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/plugin/grpc_broker.grpc.pb.h"
#include "pkg/launch/handshake_line.h"
#include "pkg/pluginframework/mux/frame.h"
#include "pkg/pluginframework/mux/testing/raw_peer.h"
#include "pkg/pluginhost/host.h"
#include "pkg/posix/unix_socket.h"

namespace corvane::systemtest {
namespace {

using pluginframework::mux::FrameType;
using pluginframework::mux::Header;
using pluginframework::mux::kFlagAck;
using pluginframework::mux::kFlagSyn;
using pluginframework::mux::testing::Frame;
using pluginframework::mux::testing::RawPeer;
using pluginhost::PluginProcess;

constexpr int64_t kMiB = 1024;  // in KiB

// `count` frames with the same header but for the length, which counts up.
std::string Burst(FrameType type, uint16_t flags, uint32_t stream_id, uint32_t length, int count,
                  bool count_up) {
  std::string bytes;
  bytes.reserve(count * pluginframework::mux::kHeaderSize);
  for (int i = 0; i < count; ++i) {
    auto header = Header::Make(type, flags, stream_id, count_up ? length + i : length).Encode();
    bytes.append(reinterpret_cast<const char*>(header.data()), header.size());
  }
  return bytes;
}

class MisbehavingHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Launched as the host does, but spoken to in raw frames.
    absl::StatusOr<std::unique_ptr<pluginhost::PluginHost>> host = pluginhost::PluginHost::Start(
        {.executable = PluginExecutable(), .socket_dir = socket_dir_.path(), .multiplex = "1"});
    ASSERT_TRUE(host.ok()) << host.status();
    host_ = *std::move(host);
    absl::StatusOr<std::string> line = process().ReadLine(absl::Seconds(10));
    ASSERT_TRUE(line.ok()) << line.status() << process().Stderr();
    absl::StatusOr<launch::HandshakeLine> handshake = launch::ParseHandshakeLine(*line);
    ASSERT_TRUE(handshake.ok()) << handshake.status();
    absl::StatusOr<posix::UniqueFd> conn = posix::DialUnix(handshake->address);
    ASSERT_TRUE(conn.ok()) << conn.status();
    peer_ = std::make_unique<RawPeer>(*std::move(conn));
  }

  PluginProcess& process() { return host_->process(); }

  // Reads until the ACK of stream `id`, skipping other frames.
  bool Acknowledged(uint32_t id) {
    for (std::optional<Frame> f; (f = peer_->Next(absl::Seconds(10)));) {
      if (f->header == Header::Make(FrameType::kWindowUpdate, kFlagAck, id, 0)) return true;
    }
    return false;
  }

  // Reads until the gRPC server's first bytes on stream `id`: the stream is
  // then bridged, its threads running.
  bool Served(uint32_t id) {
    for (std::optional<Frame> f; (f = peer_->Next(absl::Seconds(10)));) {
      if (f->header.type == static_cast<uint8_t>(FrameType::kData) && f->header.stream_id == id) {
        return true;
      }
    }
    return false;
  }

  // Sends a ping and reads until its answer, skipping other frames.
  bool PingAnswered(uint32_t value) {
    peer_->Send(FrameType::kPing, kFlagSyn, 0, value);
    const absl::Time deadline = absl::Now() + absl::Seconds(10);
    while (absl::Now() < deadline) {
      std::optional<Frame> f = peer_->Next(deadline - absl::Now());
      if (!f) return false;
      if (f->header == Header::Make(FrameType::kPing, kFlagAck, 0, value)) return true;
    }
    return false;
  }

  ProcessStats Stats() {
    absl::StatusOr<ProcessStats> stats = StatsOf(process().pid());
    EXPECT_TRUE(stats.ok()) << stats.status();
    return stats.value_or(ProcessStats{});
  }

  // The largest resident size and thread count while `work` runs.
  ProcessStats PeakWhile(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      work();
      done = true;
    });
    ProcessStats peak = Stats();
    while (!done) {
      absl::SleepFor(absl::Milliseconds(20));
      absl::StatusOr<ProcessStats> now = StatsOf(process().pid());
      if (!now.ok()) continue;
      peak.resident_kib = std::max(peak.resident_kib, now->resident_kib);
      peak.threads = std::max(peak.threads, now->threads);
      peak.descriptors = std::max(peak.descriptors, now->descriptors);
    }
    worker.join();
    return peak;
  }

  void ExpectExitsWithZero(absl::Duration timeout) {
    absl::StatusOr<int> status = process().Wait(timeout);
    ASSERT_TRUE(status.ok()) << status.status() << "\nstderr:\n" << process().Stderr();
    EXPECT_EQ(*status, 0) << process().Stderr();
    EXPECT_TRUE(socket_dir_.Entries().empty());
  }

  TempDir socket_dir_;
  std::unique_ptr<pluginhost::PluginHost> host_;
  std::unique_ptr<RawPeer> peer_;
};

// A million pings, none of whose answers are ever read: the answers that
// cannot be written are not kept without bound, and the keep-alive ping
// that goes unanswered ends the connection (30 seconds after it began, plus
// the 10 seconds a ping may wait), and with it serving.
TEST_F(MisbehavingHostTest, PingFloodFromAPeerThatStopsReading) {
  ASSERT_TRUE(PingAnswered(1));
  const ProcessStats before = Stats();
  const std::string burst = Burst(FrameType::kPing, kFlagSyn, 0, 100, 1000, /*count_up=*/true);
  const ProcessStats peak = PeakWhile([&] {
    for (int i = 0; i < 1000 && !peer_->closed(); ++i) peer_->WriteAll(burst);
  });
  if (!kSanitized) {
    EXPECT_LE(peak.resident_kib, before.resident_kib + 32 * kMiB)
        << "resident " << before.resident_kib << " KiB before the flood";
  }
  EXPECT_LE(peak.threads, before.threads + 4);
  ExpectExitsWithZero(absl::Seconds(75));
  EXPECT_THAT(process().Stderr(), ::testing::HasSubstr("keepalive timeout"));
}

// A million window updates for an open stream (each the largest increment)
// and a million for a stream that does not exist, while the peer reads
// everything: the windows saturate, the frames for nothing are ignored, and
// the connection goes on.
TEST_F(MisbehavingHostTest, WindowUpdateFloodLeavesTheConnectionWorking) {
  peer_->Send(FrameType::kWindowUpdate, kFlagSyn, 1, 0);
  ASSERT_TRUE(Served(1));
  const ProcessStats before = Stats();
  std::atomic<bool> flooding{true};
  std::thread reader([&] {
    while (flooding && !peer_->closed()) peer_->Next(absl::Milliseconds(100));
  });
  const std::string open_stream =
      Burst(FrameType::kWindowUpdate, 0, 1, 0xffffffff, 1000, /*count_up=*/false);
  const std::string no_stream =
      Burst(FrameType::kWindowUpdate, 0, 2, 0xffffffff, 1000, /*count_up=*/false);
  const ProcessStats peak = PeakWhile([&] {
    for (int i = 0; i < 1000 && !peer_->closed(); ++i) {
      peer_->WriteAll(open_stream);
      peer_->WriteAll(no_stream);
    }
  });
  flooding = false;
  reader.join();
  EXPECT_FALSE(peer_->closed());
  if (!kSanitized) {
    EXPECT_LE(peak.resident_kib, before.resident_kib + 16 * kMiB);
  }
  EXPECT_LE(peak.threads, before.threads + 2);
  EXPECT_TRUE(PingAnswered(2));
  // A new stream is still accepted.
  peer_->Send(FrameType::kWindowUpdate, kFlagSyn, 3, 0);
  EXPECT_TRUE(Acknowledged(3));
  // The host closing its connection ends serving.
  peer_.reset();
  ExpectExitsWithZero(absl::Seconds(20));
}

// The host's usual open-file limit, which the plug-in inherits.
class StreamFloodTest : public MisbehavingHostTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit host_like = saved_;
    host_like.rlim_cur = std::min<rlim_t>(saved_.rlim_max, 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &host_like), 0);
    MisbehavingHostTest::SetUp();
  }
  void TearDown() override { ::setrlimit(RLIMIT_NOFILE, &saved_); }

  rlimit saved_{};
};

// Four hundred streams opened on the one multiplexed connection and kept
// open: those beyond the cap are refused with RST, while the plug-in's
// descriptors and threads stay bounded and serving goes on; once the host
// drops its streams, a new one is served again.
TEST_F(StreamFloodTest, StreamsBeyondTheCapAreRefusedAndServingGoesOn) {
  ASSERT_TRUE(PingAnswered(1));
  const ProcessStats before = Stats();
  constexpr uint32_t kStreams = 400;
  absl::Mutex mu;
  std::set<uint32_t> acked, reset;
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading && !peer_->closed()) {
      std::optional<Frame> f = peer_->Next(absl::Milliseconds(100));
      if (!f || f->header.type != static_cast<uint8_t>(FrameType::kWindowUpdate)) continue;
      absl::MutexLock l(&mu);
      if (f->header.flags & kFlagAck) acked.insert(f->header.stream_id);
      if (f->header.flags & pluginframework::mux::kFlagRst) reset.insert(f->header.stream_id);
    }
  });
  auto answered = [&] {
    absl::MutexLock l(&mu);
    return acked.size() + reset.size();
  };
  const ProcessStats peak = PeakWhile([&] {
    for (uint32_t i = 0; i < kStreams; ++i) {
      peer_->Send(FrameType::kWindowUpdate, kFlagSyn, 2 * i + 1, 0);
    }
    Eventually([&] { return answered() >= kStreams; }, absl::Seconds(30));
  });
  reading = false;
  reader.join();
  std::cout << "stream flood: before " << before.descriptors << " descriptors, " << before.threads
            << " threads, " << before.resident_kib << " KiB; peak " << peak.descriptors
            << " descriptors, " << peak.threads << " threads, " << peak.resident_kib << " KiB\n";
  ASSERT_FALSE(peer_->closed()) << process().Stderr();
  EXPECT_EQ(acked.size() + reset.size(), kStreams);
  EXPECT_LE(acked.size(), 32u);
  // A served stream holds its socket pair and pipe, and the serving side
  // watches each transport it hands to gRPC through a duplicate.
  EXPECT_LE(peak.descriptors, before.descriptors + 32 * 5 + 16);
  EXPECT_LE(peak.threads, before.threads + 32 * 2 + 8);
  ASSERT_TRUE(PingAnswered(2));

  // The host drops its streams; a new one is served.
  for (uint32_t id : acked)
    peer_->Send(FrameType::kWindowUpdate, pluginframework::mux::kFlagRst, id, 0);
  const uint32_t fresh = 2 * kStreams + 1;
  peer_->Send(FrameType::kWindowUpdate, kFlagSyn, fresh, 0);
  EXPECT_TRUE(Acknowledged(fresh)) << process().Stderr();
  const std::string log = process().Stderr();
  const std::vector<absl::string_view> lines = absl::StrSplit(log, '\n');
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](absl::string_view l) { return absl::StrContains(l, "refusing new streams"); }),
            1)
      << log;
  peer_.reset();
  ExpectExitsWithZero(absl::Seconds(20));
}

// Broker messages nobody takes, sent on the broker stream as a host could:
// two hundred of nearly 1 MiB and thousands of small ones, each for an id of
// its own. The plug-in keeps only a bounded few, and goes on serving.
TEST(BrokerFloodTest, UnclaimedMessagesStayBounded) {
  std::unique_ptr<Plugin> plugin = Plugin::Start({.multiplex = "1"});
  ASSERT_NE(plugin, nullptr);
  const absl::StatusOr<ProcessStats> before = StatsOf(plugin->pid());
  ASSERT_TRUE(before.ok()) << before.status();
  auto broker = ::plugin::GRPCBroker::NewStub(plugin->host().channel());
  grpc::ClientContext context;
  auto stream = broker->StartStream(&context);
  const std::string large(1000 * 1000, 'x');
  for (uint32_t id = 1; id <= 10200; ++id) {
    ::plugin::ConnInfo message;
    message.set_service_id(id);
    message.set_network("unix");
    message.set_address(id <= 200 ? large : "/tmp/nobody");
    if (id % 2 == 0) message.mutable_knock()->set_knock(true);  // never expire
    ASSERT_TRUE(stream->Write(message)) << "message " << id;
  }
  // The plug-in takes the messages in order, one at a time; a moment after
  // the last write and a call answered, they are filed.
  grpc::ClientContext manifest_context;
  pb::GetManifestResponse manifest;
  EXPECT_TRUE(plugin->runtime().GetManifest(&manifest_context, {}, &manifest).ok());
  absl::SleepFor(absl::Milliseconds(500));
  const absl::StatusOr<ProcessStats> after = StatsOf(plugin->pid());
  ASSERT_TRUE(after.ok()) << after.status();
  std::cout << "broker flood: resident " << before->resident_kib << " KiB before, "
            << after->resident_kib << " KiB after\n";
  if (!kSanitized) {
    EXPECT_LE(after->resident_kib, before->resident_kib + 32 * kMiB);
  }
  // Logged once per burst (the large ones, then the small ones beyond the
  // bound), not once per message.
  const std::string log = plugin->host().process().Stderr();
  const std::vector<absl::string_view> lines = absl::StrSplit(log, '\n');
  const auto drops = std::count_if(lines.begin(), lines.end(), [](absl::string_view l) {
    return absl::StrContains(l, "dropping messages");
  });
  EXPECT_GE(drops, 1) << log;
  EXPECT_LE(drops, 2) << log;
  stream->WritesDone();
  context.TryCancel();
  plugin->ExpectCleanShutdown();
}

}  // namespace
}  // namespace corvane::systemtest
