/*
 * Runs the broker behind an in-process gRPC server and plays the host through a client stub.
 * Messages written on a host stream pass through the stream handler and the receive loop into the
 * broker's tables, where the tests claim them by id; in the other direction, what Send writes is
 * read back from the stream. A marker message tells a test when its earlier writes have been
 * filed. Ending a stream closes the broker's endpoint for good, so tests do it last unless the
 * closed state is what they examine.
 */
#include "pkg/pluginframework/broker/broker.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/plugin/grpc_broker.grpc.pb.h"

namespace corvane::pluginframework {
namespace {

using ::testing::HasSubstr;
using HostStream = grpc::ClientReaderWriter<plugin::ConnInfo, plugin::ConnInfo>;

// Carries no knock, so the broker files it on the dial side.
plugin::ConnInfo Info(uint32_t id, std::string address) {
  plugin::ConnInfo m;
  m.set_service_id(id);
  m.set_network("unix");
  m.set_address(std::move(address));
  return m;
}

// With ack false the broker files this for an accept; with ack true it counts as an answer and is
// filed for a dial.
plugin::ConnInfo Knock(uint32_t id, bool ack = false) {
  plugin::ConnInfo m;
  m.set_service_id(id);
  m.mutable_knock()->set_knock(true);
  m.mutable_knock()->set_ack(ack);
  return m;
}

plugin::ConnInfo Ack(uint32_t id) { return Knock(id, /*ack=*/true); }

// A broker registered on an in-process gRPC server, and the host's side:
// broker streams opened through a real client stub.
class BrokerTest : public ::testing::Test {
 protected:
  // With receive_loop false the broker's threads do not run, so a message the handler offers stays
  // untaken. An ASSERT failing in here ends only this helper, not the calling test.
  void StartBroker(absl::Duration expiry = absl::Seconds(5), bool receive_loop = true,
                   std::shared_ptr<Logger> logger = nullptr) {
    broker_ = std::make_unique<GRPCBroker>(
        BrokerOptions{.logger = std::move(logger), .pending_expiry = expiry});
    grpc::ServerBuilder builder;
    builder.RegisterService(broker_->service());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = plugin::GRPCBroker::NewStub(server_->InProcessChannel(grpc::ChannelArguments()));
    if (receive_loop) {
      ASSERT_TRUE(broker_->Start().ok());
    }
  }

  void TearDown() override {
    // A deadline of now cancels calls still open, so a test that stopped early does not keep
    // Shutdown waiting for its stream.
    if (server_ != nullptr) server_->Shutdown(std::chrono::system_clock::now());
    if (broker_ != nullptr) broker_->Close();
  }

  HostStream& OpenStream() {
    // A ClientContext serves one call and must outlive it, hence one per stream. Both are held by
    // pointer, so a returned stream stays valid when the vectors grow.
    auto& context = contexts_.emplace_back(new grpc::ClientContext);
    streams_.push_back(stub_->StartStream(context.get()));
    return *streams_.back();
  }

  // Returns once everything written on `stream` before has been routed:
  // the receive loop takes messages in order.
  void WaitRouted(HostStream& stream) {
    // Markers count from 1000, above the ids the tests use, and claiming one removes its entry
    // again.
    const uint32_t marker = next_marker_++;
    ASSERT_TRUE(stream.Write(Info(marker, "marker")));
    ASSERT_TRUE(broker_->TakeConnInfo(marker, absl::Seconds(30)).ok());
  }

  // The host ends its side; the plug-in must have sent nothing at all.
  grpc::Status EndAndExpectNothingSent(HostStream& stream) {
    // The half-close makes the handler's Read fail, and its return closes the endpoint; the Read
    // below then gives false unless a message was sent.
    stream.WritesDone();
    plugin::ConnInfo m;
    EXPECT_FALSE(stream.Read(&m)) << "sent to the host: " << m.DebugString();
    return stream.Finish();
  }

  // Members are destroyed in reverse order: streams before their contexts, and the server before
  // the broker that owns its service.
  std::unique_ptr<GRPCBroker> broker_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<plugin::GRPCBroker::Stub> stub_;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts_;
  std::vector<std::unique_ptr<HostStream>> streams_;
  uint32_t next_marker_ = 1000;
};

TEST_F(BrokerTest, RoutesKnocksToAcceptsAndEverythingElseToDials) {
  StartBroker();
  HostStream& stream = OpenStream();
  ASSERT_TRUE(stream.Write(Info(7, "/tmp/plugin7")));
  ASSERT_TRUE(stream.Write(Knock(8)));
  ASSERT_TRUE(stream.Write(Ack(9)));
  WaitRouted(stream);

  // Asking on the wrong side must fail without disturbing the message on the other: a claim that
  // times out erases only its own empty entry.
  EXPECT_FALSE(broker_->TakeKnock(7, absl::ZeroDuration()).ok());
  EXPECT_FALSE(broker_->TakeConnInfo(8, absl::ZeroDuration()).ok());
  EXPECT_FALSE(broker_->TakeKnock(9, absl::ZeroDuration()).ok());

  absl::StatusOr<plugin::ConnInfo> info = broker_->TakeConnInfo(7, absl::ZeroDuration());
  ASSERT_TRUE(info.ok()) << info.status();
  EXPECT_EQ(info->DebugString(), Info(7, "/tmp/plugin7").DebugString());
  absl::StatusOr<plugin::ConnInfo> knock = broker_->TakeKnock(8, absl::ZeroDuration());
  ASSERT_TRUE(knock.ok()) << knock.status();
  EXPECT_EQ(knock->DebugString(), Knock(8).DebugString());
  absl::StatusOr<plugin::ConnInfo> ack = broker_->TakeConnInfo(9, absl::ZeroDuration());
  ASSERT_TRUE(ack.ok()) << ack.status();
  EXPECT_EQ(ack->DebugString(), Ack(9).DebugString());

  // The host ended its side without cancelling, which the handler reports as UNKNOWN.
  EXPECT_EQ(EndAndExpectNothingSent(stream).error_code(), grpc::StatusCode::UNKNOWN);
}

TEST_F(BrokerTest, DialWaitsForConnInfoStillToCome) {
  StartBroker();
  HostStream& stream = OpenStream();
  std::thread host([&] {
    // The pause lets the claim begin first, so that the message lands in an entry with a waiter.
    absl::SleepFor(absl::Milliseconds(50));
    stream.Write(Info(7, "/tmp/plugin7"));
  });
  absl::StatusOr<plugin::ConnInfo> info = broker_->TakeConnInfo(7, absl::Seconds(30));
  host.join();
  ASSERT_TRUE(info.ok()) << info.status();
  EXPECT_EQ(info->address(), "/tmp/plugin7");
  EndAndExpectNothingSent(stream);
}

TEST_F(BrokerTest, UnclaimedConnInfoIsForgottenAfterExpiry) {
  const absl::Duration expiry = absl::Milliseconds(500);
  StartBroker(expiry);
  HostStream& stream = OpenStream();
  ASSERT_TRUE(stream.Write(Info(7, "/tmp/plugin7")));
  WaitRouted(stream);
  // The extra second leaves the expiry thread time to run.
  absl::SleepFor(expiry + absl::Seconds(1));

  absl::StatusOr<plugin::ConnInfo> info = broker_->TakeConnInfo(7, absl::ZeroDuration());
  // This code tells a timeout from a closed broker, which gives kUnavailable.
  EXPECT_EQ(info.status().code(), absl::StatusCode::kDeadlineExceeded);
  EndAndExpectNothingSent(stream);
}

TEST_F(BrokerTest, SecondConnInfoForAHeldIdIsDropped) {
  StartBroker();
  HostStream& stream = OpenStream();
  ASSERT_TRUE(stream.Write(Info(7, "/tmp/first")));
  ASSERT_TRUE(stream.Write(Info(7, "/tmp/second")));
  WaitRouted(stream);

  absl::StatusOr<plugin::ConnInfo> info = broker_->TakeConnInfo(7, absl::ZeroDuration());
  ASSERT_TRUE(info.ok()) << info.status();
  EXPECT_EQ(info->address(), "/tmp/first");
  EXPECT_FALSE(broker_->TakeConnInfo(7, absl::Milliseconds(100)).ok());
  EndAndExpectNothingSent(stream);
}

// A knock waits for an accept however long it takes; no acknowledgement goes
// back, and repeated knocks do not pile up.
TEST_F(BrokerTest, KnockIsHeldWithoutExpiryAndRepeatsAreDropped) {
  const absl::Duration expiry = absl::Milliseconds(100);
  StartBroker(expiry);
  HostStream& stream = OpenStream();
  ASSERT_TRUE(stream.Write(Knock(7)));
  ASSERT_TRUE(stream.Write(Knock(7)));
  WaitRouted(stream);
  // Five times the expiry: connection info would be gone by now, but knocks are given no expiry.
  absl::SleepFor(expiry * 5);

  EXPECT_TRUE(broker_->TakeKnock(7, absl::ZeroDuration()).ok());
  EXPECT_FALSE(broker_->TakeKnock(7, absl::Milliseconds(100)).ok());
  EndAndExpectNothingSent(stream);
}

// Each routed message's expiry ends the entry it was filed in, not a later
// entry under the same id.
TEST_F(BrokerTest, StaleExpiryLeavesALaterEntryAlone) {
  const absl::Duration expiry = absl::Seconds(3);
  StartBroker(expiry);
  HostStream& stream = OpenStream();
  ASSERT_TRUE(stream.Write(Info(7, "/tmp/first")));  // expires at ~3 s
  WaitRouted(stream);
  absl::SleepFor(absl::Milliseconds(1500));
  ASSERT_TRUE(stream.Write(Info(7, "/tmp/dropped")));  // its expiry: ~4.5 s
  WaitRouted(stream);
  // Brings the clock to about 3.75 s: the first message expired at 3 s, so the next one starts a
  // new entry, while the dropped one's time would still lie ahead at 4.5 s.
  absl::SleepFor(absl::Milliseconds(2250));
  ASSERT_TRUE(stream.Write(Info(7, "/tmp/later")));  // expires at ~6.75 s
  WaitRouted(stream);
  // Now about 5.25 s, past 4.5 s but short of 6.75 s: an expiry kept for the dropped message would
  // have removed the entry by now.
  absl::SleepFor(absl::Milliseconds(1500));

  absl::StatusOr<plugin::ConnInfo> info = broker_->TakeConnInfo(7, absl::ZeroDuration());
  ASSERT_TRUE(info.ok()) << info.status();
  EXPECT_EQ(info->address(), "/tmp/later");
  EndAndExpectNothingSent(stream);
}

// Whatever the host sends that nobody takes, at most 64 messages of at most
// 4 KiB are kept: the oldest give way to the newest, and an oversized one
// is never kept. The drops of one burst are logged once.
TEST_F(BrokerTest, UnclaimedMessagesAreBoundedInCountAndSize) {
  std::FILE* log_file = std::tmpfile();
  ASSERT_NE(log_file, nullptr);
  // The 60 s expiry keeps time out of the count, so that only the bounds remove messages.
  StartBroker(absl::Seconds(60), true, Logger::New(fileno(log_file)));
  HostStream& stream = OpenStream();
  constexpr uint32_t kSent = 300;
  for (uint32_t id = 1; id < kSent; ++id) {
    // Even ids go to the dial side and odd ids to the accept side, so the bound is tested across
    // both tables.
    ASSERT_TRUE(stream.Write(id % 2 == 0 ? Info(id, "/tmp/p") : Knock(id)));
  }
  ASSERT_TRUE(stream.Write(Info(kSent, std::string(8192, 'x'))));
  WaitRouted(stream);  // the marker takes one more place

  auto claimable = [&](uint32_t id) {
    return (id % 2 == 0 ? broker_->TakeConnInfo(id, absl::ZeroDuration())
                        : broker_->TakeKnock(id, absl::ZeroDuration()))
        .ok();
  };
  int kept = 0;
  // Of the 299 small messages, 236 to 299 fill the 64 places and the marker pushes out 236, so 237
  // to 299 remain, 63 in all. Claiming from the newest down stops at the first one missing.
  for (uint32_t id = kSent - 1; id >= 1; --id) {
    if (!claimable(id)) break;
    ++kept;
  }
  EXPECT_EQ(kept, 63);
  for (uint32_t id = 1; id < kSent - kept; ++id) {
    EXPECT_FALSE(claimable(id)) << id;
  }
  EXPECT_FALSE(claimable(kSent));  // oversized

  // The id is 302 because claimable looks for even ids on the dial side. Filing it with places
  // free ends the burst and logs that messages are kept again.
  ASSERT_TRUE(stream.Write(Info(kSent + 2, "/tmp/p")));  // room again
  WaitRouted(stream);
  EXPECT_TRUE(claimable(kSent + 2));
  std::rewind(log_file);
  std::string log;
  for (int c; (c = std::fgetc(log_file)) != EOF;) log.push_back(static_cast<char>(c));
  std::fclose(log_file);
  std::vector<absl::string_view> pieces = absl::StrSplit(log, "dropping messages nobody takes");
  // Two pieces mean that the phrase occurs exactly once.
  EXPECT_EQ(pieces.size(), 2u) << log;
  EXPECT_THAT(log, HasSubstr("keeping messages again"));
  EndAndExpectNothingSent(stream);
}

TEST_F(BrokerTest, StreamOpenedAfterHostEndedOneEndsWithSuccessAtFirstMessage) {
  StartBroker();
  HostStream& first = OpenStream();
  // Makes sure the first call has reached its handler before it is ended.
  WaitRouted(first);
  EXPECT_FALSE(EndAndExpectNothingSent(first).ok());

  HostStream& second = OpenStream();
  // The handler waits in Read and notices the closed endpoint only when it tries to hand this
  // message over.
  ASSERT_TRUE(second.Write(Info(7, "/tmp/plugin7")));
  plugin::ConnInfo m;
  EXPECT_FALSE(second.Read(&m));
  grpc::Status status = second.Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();

  EXPECT_FALSE(broker_->TakeConnInfo(7, absl::Milliseconds(100)).ok());
  EXPECT_THAT(broker_->Send(Ack(7)).message(), HasSubstr("broker closed"));
}

TEST_F(BrokerTest, SendWritesToTheHostAndReportsTheResult) {
  StartBroker();
  HostStream& stream = OpenStream();
  absl::Status sent;
  // Send blocks until the write is done, so it gets its own thread; the join below also makes the
  // result safe to read.
  std::thread capability([&] { sent = broker_->Send(Ack(3)); });
  plugin::ConnInfo m;
  ASSERT_TRUE(stream.Read(&m));
  capability.join();
  EXPECT_TRUE(sent.ok()) << sent;
  EXPECT_EQ(m.DebugString(), Ack(3).DebugString());
  EndAndExpectNothingSent(stream);
}

// The call is parked handing a message over (no receive loop takes it) when
// the broker closes, or the server stops: it ends at once, and the broker
// is closed for good.
TEST_F(BrokerTest, CloseDuringHandOverEndsTheCallWithSuccess) {
  StartBroker(absl::Seconds(5), /*receive_loop=*/false);
  HostStream& stream = OpenStream();
  ASSERT_TRUE(stream.Write(Info(7, "/tmp/plugin7")));
  absl::SleepFor(absl::Milliseconds(200));  // let the call reach the hand-over

  // The handler finds the endpoint closed, withdraws its untaken message and returns OK.
  broker_->Close();
  plugin::ConnInfo m;
  EXPECT_FALSE(stream.Read(&m));
  grpc::Status status = stream.Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();

  EXPECT_THAT(broker_->Send(Ack(7)).message(), HasSubstr("broker closed"));
  // Close has marked the tables done, so this fails at once instead of waiting out the second.
  EXPECT_THAT(broker_->TakeConnInfo(7, absl::Seconds(1)).status().message(),
              HasSubstr("broker closed"));
  broker_->Close();  // idempotent
}

TEST_F(BrokerTest, ServerShutdownDuringHandOverEndsTheCall) {
  StartBroker(absl::Seconds(5), /*receive_loop=*/false);
  HostStream& stream = OpenStream();
  ASSERT_TRUE(stream.Write(Info(7, "/tmp/plugin7")));
  // Once parked, the handler learns of the cancelled call only by its poll every 20 ms.
  absl::SleepFor(absl::Milliseconds(200));

  // Returns only once the handler has returned.
  server_->Shutdown(std::chrono::system_clock::now());
  stream.Finish();
  // Close has not been called yet: the handler itself closed the endpoint on its way out.
  EXPECT_THAT(broker_->Send(Ack(7)).message(), HasSubstr("broker closed"));
}

TEST_F(BrokerTest, IdsRunFromOneWithoutGapsOrRepeats) {
  StartBroker();
  constexpr int kThreads = 4, kEach = 250;
  absl::Mutex mu;
  std::set<uint32_t> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // Taken outside the lock, so that calls from the four threads can overlap.
        uint32_t id = broker_->NextId();
        absl::MutexLock lock(&mu);
        ids.insert(id);
      }
    });
  }
  for (auto& t : threads) t.join();
  // 1000 distinct ids with 1 as the lowest and 1000 as the highest leave no room for a gap.
  ASSERT_EQ(ids.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), uint32_t{kThreads * kEach});
}

}  // namespace
}  // namespace corvane::pluginframework
