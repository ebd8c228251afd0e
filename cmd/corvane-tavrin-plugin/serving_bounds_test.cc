// What one peer of the plug-in's socket can hold, against the executable
// launched as the host launches it: streams on one connection, idle
// connections up to the cap, and standard streams nobody reads. Each holds
// only its share; the host's calls keep being answered.
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>

#include "cmd/corvane-tavrin-plugin/testing/system_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace corvane::systemtest {
namespace {

using pluginframework::DialUnix;
using pluginframework::UniqueFd;
using ::testing::AnyOf;
using ::testing::Eq;

// The server's limits (serve.cc) and the sink's cap (SinkOptions).
constexpr int kStreamsPerConnection = 32;
constexpr int kConnectionCap = 64;
// Threads of the plug-in that do not serve calls may come and go (the
// gRPC runtime's pollers and timers, the database's cancel threads).
constexpr int kThreadSlack = 16;

grpc::Status GetManifest(const std::shared_ptr<grpc::Channel>& channel,
                         absl::Duration deadline = absl::Seconds(20)) {
  grpc::ClientContext context;
  context.set_deadline(absl::ToChronoTime(absl::Now() + deadline));
  pb::GetManifestResponse manifest;
  return pb::Runtime::NewStub(channel)->GetManifest(&context, {}, &manifest);
}

int ThreadsOf(pid_t pid) {
  absl::StatusOr<ProcessStats> stats = StatsOf(pid);
  EXPECT_TRUE(stats.ok()) << stats.status();
  return stats.ok() ? stats->threads : 0;
}

// Reflection streams opened on one channel and left open: the server's
// handler for each waits for a request that never comes. A thread of its
// own drives the calls' queue, so that they go out at once.
class OpenStreams {
 public:
  OpenStreams(const std::shared_ptr<grpc::Channel>& channel, int count)
      : stub_(channel), driver_([this] {
          void* tag;
          bool ok;
          while (cq_.Next(&tag, &ok)) {
          }
        }) {
    for (int i = 0; i < count; ++i) {
      auto call = std::make_unique<Call>();
      call->stream = stub_.PrepareCall(
          &call->context, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", &cq_);
      call->stream->StartCall(call.get());
      calls_.push_back(std::move(call));
    }
  }
  // Cancels every stream and waits for the last event of each.
  ~OpenStreams() {
    for (const auto& call : calls_) {
      call->context.TryCancel();
      call->stream->Finish(&call->status, call.get());
    }
    cq_.Shutdown();
    driver_.join();
  }

 private:
  struct Call {
    grpc::ClientContext context;
    std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream;
    grpc::Status status;
  };

  grpc::GenericStub stub_;
  grpc::CompletionQueue cq_;
  std::vector<std::unique_ptr<Call>> calls_;
  std::thread driver_;
};

// The highest thread count of the plug-in once it runs `floor` threads or
// more (the streams have arrived) and has not grown for two seconds; 0
// when it never got there.
int SettledPeakThreads(pid_t pid, int floor) {
  if (!Eventually([&] { return ThreadsOf(pid) >= floor; }, absl::Seconds(30))) return 0;
  int peak = 0;
  absl::Time grew = absl::Now();
  for (const absl::Time end = grew + absl::Seconds(30);
       absl::Now() < end && absl::Now() - grew < absl::Seconds(2);) {
    if (const int now = ThreadsOf(pid); now > peak) {
      peak = now;
      grew = absl::Now();
    }
    absl::SleepFor(absl::Milliseconds(20));
  }
  return peak;
}

TEST(ServingBoundsTest, StreamsOnOneConnectionAreBoundedAndTheHostIsServed) {
  std::unique_ptr<Plugin> plugin = Plugin::Start();
  ASSERT_NE(plugin, nullptr);
  const int before = ThreadsOf(plugin->pid());
  absl::StatusOr<std::shared_ptr<grpc::Channel>> flood_channel = plugin->host().NewChannel();
  ASSERT_TRUE(flood_channel.ok()) << flood_channel.status();
  {
    OpenStreams streams(*flood_channel, 600);
    const int peak =
        SettledPeakThreads(plugin->pid(), before + kStreamsPerConnection - kThreadSlack);
    std::printf("600 streams on one connection: %d threads before, %d at the peak\n", before,
                peak);
    EXPECT_GT(peak, 0) << "the streams never reached the plug-in";
    EXPECT_LE(peak, before + kStreamsPerConnection + kThreadSlack);

    // The host's own connection is served; a call behind the flood on its
    // connection waits its turn (or is turned away), it is not served.
    EXPECT_TRUE(GetManifest(plugin->host().channel()).ok());
    EXPECT_THAT(GetManifest(*flood_channel, absl::Seconds(1)).error_code(),
                AnyOf(Eq(grpc::StatusCode::DEADLINE_EXCEEDED),
                      Eq(grpc::StatusCode::RESOURCE_EXHAUSTED),
                      Eq(grpc::StatusCode::UNAVAILABLE)));
  }
  // Once the streams end, their connection is served again.
  EXPECT_TRUE(Eventually([&] { return GetManifest(*flood_channel, absl::Seconds(5)).ok(); },
                         absl::Seconds(30)));
  plugin->ExpectCleanShutdown();
}

// More connections at their stream limit than the server has threads for:
// the threads stay bounded, calls beyond are turned away rather than left
// hanging, and all is served again once the streams end.
TEST(ServingBoundsTest, ServerThreadsAreBoundedAcrossConnections) {
  constexpr int kServerThreads = 128;
  std::unique_ptr<Plugin> plugin = Plugin::Start();
  ASSERT_NE(plugin, nullptr);
  const int before = ThreadsOf(plugin->pid());
  {
    std::vector<std::unique_ptr<OpenStreams>> streams;
    for (int i = 0; i < 6; ++i) {
      absl::StatusOr<std::shared_ptr<grpc::Channel>> channel = plugin->host().NewChannel();
      ASSERT_TRUE(channel.ok()) << channel.status();
      streams.push_back(std::make_unique<OpenStreams>(*channel, kStreamsPerConnection));
    }
    // More than one connection's worth shows the streams have arrived.
    const int peak = SettledPeakThreads(plugin->pid(), before + 2 * kStreamsPerConnection);
    std::printf("6 connections of 32 streams: %d threads before, %d at the peak\n", before, peak);
    EXPECT_GT(peak, 0) << "the streams never reached the plug-in";
    EXPECT_LE(peak, before + kServerThreads + kThreadSlack);
    // The host's call is answered or turned away at once.
    EXPECT_THAT(GetManifest(plugin->host().channel(), absl::Seconds(10)).error_code(),
                AnyOf(Eq(grpc::StatusCode::OK), Eq(grpc::StatusCode::RESOURCE_EXHAUSTED)));
  }
  EXPECT_TRUE(Eventually([&] { return GetManifest(plugin->host().channel()).ok(); },
                         absl::Seconds(30)));
  plugin->ExpectCleanShutdown();
}

// Connections that send the HTTP/2 preface and their settings, then
// nothing, more than the cap: the host's next connection is served. Those
// that never carried a call give way first: the host's connection, which
// has, stays up.
TEST(ServingBoundsTest, IdleConnectionsAtTheCapGiveWayToANewcomer) {
  std::unique_ptr<Plugin> plugin = Plugin::Start();
  ASSERT_NE(plugin, nullptr);
  const std::shared_ptr<grpc::Channel> host_channel = plugin->host().channel();
  ASSERT_EQ(host_channel->GetState(false), GRPC_CHANNEL_READY);
  constexpr char kPrefaceAndSettings[] =
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
      "\x00\x00\x00\x04\x00\x00\x00\x00\x00";
  std::vector<UniqueFd> idle;
  for (int i = 0; i < kConnectionCap + 16; ++i) {
    absl::StatusOr<UniqueFd> connection = DialUnix(plugin->host().handshake().address);
    ASSERT_TRUE(connection.ok()) << connection.status();
    ASSERT_EQ(::send(connection->get(), kPrefaceAndSettings, sizeof(kPrefaceAndSettings) - 1,
                     MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof(kPrefaceAndSettings) - 1));
    idle.push_back(std::move(*connection));
  }

  absl::StatusOr<std::shared_ptr<grpc::Channel>> channel = plugin->host().NewChannel();
  ASSERT_TRUE(channel.ok()) << channel.status();
  grpc::Status status = GetManifest(*channel);
  EXPECT_TRUE(status.ok()) << status.error_message() << plugin->host().process().Stderr();
  // A connection closed by the plug-in would leave the channel idle (it
  // reconnects only for a call).
  EXPECT_FALSE(Eventually([&] { return host_channel->GetState(false) != GRPC_CHANNEL_READY; },
                          absl::Seconds(1)));
  EXPECT_TRUE(GetManifest(host_channel).ok());
  plugin->ExpectCleanShutdown();
}

// The standard streams are redirected into the relay's pipes, which this
// host never reads: the gRPC runtime's own tracing, written to standard
// error on every frame, fills them many times over, and calls are still
// answered.
TEST(ServingBoundsTest, UnreadStandardStreamsBlockNothing) {
  std::unique_ptr<Plugin> plugin = Plugin::Start(
      {.environment = {{"GRPC_VERBOSITY", "DEBUG"}, {"GRPC_TRACE", "http"}}});
  ASSERT_NE(plugin, nullptr);
  // Each call writes a few KiB of trace; 100 of them fill the pipes' 64
  // KiB several times.
  for (int i = 0; i < 100; ++i) {
    grpc::Status status = GetManifest(plugin->host().channel(), absl::Seconds(10));
    ASSERT_TRUE(status.ok()) << "call " << i << ": " << status.error_message();
  }
  plugin->ExpectCleanShutdown();
}

}  // namespace
}  // namespace corvane::systemtest
