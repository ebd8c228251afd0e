// The plug-in executable with multiplexing on, launched as the host launches
// it, spoken to in raw frames built byte by byte.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/launch/environment.h"
#include "pkg/launch/handshake_line.h"
#include "pkg/pluginframework/mux/frame.h"
#include "pkg/pluginframework/mux/testing/raw_peer.h"
#include "pkg/pluginhost/host.h"
#include "pkg/pluginhost/plugin_process.h"
#include "pkg/posix/unix_socket.h"

namespace corvane::pluginframework::mux {
namespace {

using pluginhost::PluginProcess;
using posix::DialUnix;
using testing::Frame;
using testing::H;
using testing::ProtocolErrorGoAwayBeforeClose;
using testing::RawPeer;

// Every stream's initial window, fixed by the protocol.
constexpr uint32_t kWindow = 262144;
constexpr uint8_t kData = static_cast<uint8_t>(FrameType::kData);
constexpr uint8_t kWindowUpdate = static_cast<uint8_t>(FrameType::kWindowUpdate);
constexpr uint8_t kPing = static_cast<uint8_t>(FrameType::kPing);

class ConformanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/corvane-mux-conformance-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    socket_dir_ = dir;
    auto process = PluginProcess::Start(CORVANE_TAVRIN_PLUGIN, {},
                                        {{launch::kCookieKey, launch::kCookieValue},
                                         {"PLUGIN_PROTOCOL_VERSIONS", "1"},
                                         {"PLUGIN_UNIX_SOCKET_DIR", socket_dir_},
                                         {"PLUGIN_MULTIPLEX_GRPC", "1"},
                                         {"PLUGIN_CLIENT_CERT", std::nullopt}});
    ASSERT_TRUE(process.ok()) << process.status();
    process_ = *std::move(process);
    absl::StatusOr<std::string> line = process_->ReadLine(absl::Seconds(10));
    ASSERT_TRUE(line.ok()) << line.status() << process_->Stderr();
    absl::StatusOr<launch::HandshakeLine> handshake = launch::ParseHandshakeLine(*line);
    ASSERT_TRUE(handshake.ok()) << handshake.status();
    ASSERT_TRUE(handshake->multiplexing_supported);
    address_ = handshake->address;
  }
  void TearDown() override {
    peer_.reset();
    process_.reset();  // kills it if still running
    // A killed plug-in leaves its socket behind, so rmdir alone would fail.
    std::error_code ignored;
    std::filesystem::remove_all(socket_dir_, ignored);
  }

  void Connect() {
    absl::StatusOr<posix::UniqueFd> conn = DialUnix(address_);
    ASSERT_TRUE(conn.ok()) << conn.status();
    peer_ = std::make_unique<RawPeer>(*std::move(conn));
  }

  // The next frame of `type` (other frames, such as the gRPC server's data
  // on open streams, are skipped).
  std::optional<Frame> NextOf(RawPeer& peer, uint8_t type,
                              absl::Duration timeout = absl::Seconds(5)) {
    absl::Time deadline = absl::Now() + timeout;
    while (absl::Now() < deadline) {
      std::optional<Frame> f = peer.Next(deadline - absl::Now());
      if (!f) return std::nullopt;
      if (f->header.type == type) return f;
    }
    return std::nullopt;
  }

  void ExpectPingAnswered(RawPeer& peer, uint32_t value) {
    peer.Send(FrameType::kPing, kFlagSyn, 0, value);
    std::optional<Frame> pong = NextOf(peer, kPing);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->header, H(FrameType::kPing, kFlagAck, 0, value));
  }

  // Serving has ended: the process exits with status 0.
  void ExpectServingEnds() {
    absl::StatusOr<int> status = process_->Wait(absl::Seconds(10));
    ASSERT_TRUE(status.ok()) << status.status();
    EXPECT_EQ(*status, 0) << process_->Stderr();
  }

  std::string socket_dir_;
  std::string address_;
  std::unique_ptr<PluginProcess> process_;
  std::unique_ptr<RawPeer> peer_;
};

TEST_F(ConformanceTest, SynIsAcceptedWithAckAndPingsAreEchoed) {
  Connect();
  peer_->Send(FrameType::kWindowUpdate, kFlagSyn, 1, 0);
  std::optional<Frame> ack = peer_->NextNonPing();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->header, H(FrameType::kWindowUpdate, kFlagAck, 1, 0));
  // The gRPC server speaks first on its new connection.
  std::optional<Frame> settings = NextOf(*peer_, kData);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->header.stream_id, 1u);
  EXPECT_EQ(settings->header.flags, 0);
  ExpectPingAnswered(*peer_, 7);
}

TEST_F(ConformanceTest, FinFromTheHostIsAnsweredWithFin) {
  Connect();
  peer_->Send(FrameType::kWindowUpdate, kFlagSyn, 3, 0);
  peer_->Send(FrameType::kWindowUpdate, kFlagFin, 3, 0);
  // The gRPC server sees its connection end and closes its side too; the
  // stream then leaves the table and the connection goes on.
  absl::Time deadline = absl::Now() + absl::Seconds(10);
  bool fin = false;
  while (!fin && absl::Now() < deadline) {
    std::optional<Frame> f = peer_->Next(deadline - absl::Now());
    ASSERT_TRUE(f);
    if (f->header.stream_id == 3 && (f->header.flags & kFlagFin)) {
      EXPECT_EQ(f->header, H(FrameType::kWindowUpdate, kFlagFin, 3, 0));
      fin = true;
    }
  }
  ASSERT_TRUE(fin);
  ExpectPingAnswered(*peer_, 1);
  // Stream 3 is gone: its id may be opened anew.
  peer_->Send(FrameType::kWindowUpdate, kFlagSyn, 3, 0);
  std::optional<Frame> ack = NextOf(*peer_, kWindowUpdate);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->header, H(FrameType::kWindowUpdate, kFlagAck, 3, 0));
}

TEST_F(ConformanceTest, StreamsBeyondTheBacklogAreReset) {
  Connect();
  // Far more opens at once than the plug-in serves at a time: every SYN is
  // answered, with ACK while there is room (32 streams at most), with RST
  // beyond it, and the connection goes on.
  constexpr uint32_t kOpens = 600;
  std::string burst;
  for (uint32_t i = 0; i < kOpens; ++i) {
    auto bytes = H(FrameType::kWindowUpdate, kFlagSyn, 1 + 2 * i, 0).Encode();
    burst.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  peer_->WriteAll(burst);
  std::set<uint32_t> answered;
  int resets = 0;
  absl::Time deadline = absl::Now() + absl::Seconds(60);
  while (answered.size() < kOpens && absl::Now() < deadline) {
    std::optional<Frame> f = peer_->Next(deadline - absl::Now());
    ASSERT_TRUE(f);
    if (f->header.type != kWindowUpdate) continue;
    if (f->header.flags == kFlagAck || f->header.flags == kFlagRst) {
      EXPECT_TRUE(answered.insert(f->header.stream_id).second);
      if (f->header.flags == kFlagRst) ++resets;
    }
  }
  EXPECT_EQ(answered.size(), kOpens);
  EXPECT_GT(resets, 0);
  EXPECT_GE(resets, static_cast<int>(kOpens) - 32);
  ExpectPingAnswered(*peer_, 2);
}

TEST_F(ConformanceTest, ASecondSocketConnectionIsNeverServed) {
  Connect();
  ExpectPingAnswered(*peer_, 1);
  absl::StatusOr<posix::UniqueFd> second_conn = DialUnix(address_);
  ASSERT_TRUE(second_conn.ok());
  RawPeer second(*std::move(second_conn));
  second.Send(FrameType::kWindowUpdate, kFlagSyn, 1, 0);
  second.Send(FrameType::kPing, kFlagSyn, 0, 9);
  EXPECT_FALSE(second.Next(absl::Milliseconds(500)).has_value());
  ExpectPingAnswered(*peer_, 2);
}

// Violations end the multiplexed connection, and with it serving.
struct Violation {
  std::string name;
  std::function<void(RawPeer&)> send;
  bool go_away;  // a go-away with code 1 precedes the end
  friend void PrintTo(const Violation& v, std::ostream* os) { *os << v.name; }
};

class ViolationTest : public ConformanceTest, public ::testing::WithParamInterface<Violation> {};

TEST_P(ViolationTest, EndsTheConnectionAndServing) {
  Connect();
  ExpectPingAnswered(*peer_, 1);
  GetParam().send(*peer_);
  EXPECT_EQ(ProtocolErrorGoAwayBeforeClose(*peer_, absl::Seconds(10)), GetParam().go_away);
  EXPECT_TRUE(peer_->closed());
  ExpectServingEnds();
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ViolationTest,
    ::testing::Values(
        Violation{"Version1", [](RawPeer& p) { p.Send(1, kPing, kFlagSyn, 0, 2); }, false},
        Violation{"DataBeyondTheWindow",
                  [](RawPeer& p) { p.SendData(kFlagSyn, 1, std::string(kWindow + 1, 'x')); }, true},
        Violation{"DuplicateSyn",
                  [](RawPeer& p) {
                    p.Send(FrameType::kWindowUpdate, kFlagSyn, 1, 0);
                    p.Send(FrameType::kWindowUpdate, kFlagSyn, 1, 0);
                  },
                  true}),
    [](const auto& info) { return info.param.name; });

TEST_F(ConformanceTest, NoConnectionWithinFiveSecondsEndsServing) {
  absl::Time start = absl::Now();
  ExpectServingEnds();
  EXPECT_GE(absl::Now() - start, absl::Seconds(4));
  EXPECT_THAT(process_->Stderr(),
              ::testing::HasSubstr("timed out waiting for connection to be established"));
}

}  // namespace
}  // namespace corvane::pluginframework::mux
