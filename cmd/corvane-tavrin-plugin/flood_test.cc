// Floods against the executable launched as the host launches it: idle
// plain connections beyond the descriptor limit, TLS connections that never
// send a hello, TLS in a socket directory whose path leaves little room,
// streams on one connection, connections that send a preface and nothing
// more, processes that keep connecting and never send a byte, and standard
// streams nobody reads. Serving goes on, costs stay bounded, and the host
// gets through even while the flood lasts.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/notification.h"
#include "cmd/corvane-tavrin-plugin/testing/system_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/posix/unix_socket.h"

namespace corvane::systemtest {
namespace {

using posix::DialUnix;
using posix::UniqueFd;
using ::testing::AnyOf;
using ::testing::Eq;

// What the sink admits at once (SinkOptions::max_connections).
constexpr int kConnectionCap = 64;

// Lets this process hold `descriptors` and more; false when the hard limit
// is too low.
bool AllowDescriptors(rlim_t descriptors) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < descriptors) return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A message of one byte with room for one descriptor (SCM_RIGHTS).
struct DescriptorMessage {
  DescriptorMessage() {
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;

  char byte = 0;
  iovec data = {&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
};

// Connections to `address` that send nothing; those the plug-in refused
// at once may be among them, already closed by its side. They are made by
// a process of their own and handed over, as the plug-in treats its host's
// own connections with more patience than anyone else's.
std::vector<UniqueFd> Flood(const std::string& address, int count) {
  std::vector<UniqueFd> connections;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return connections;
  UniqueFd ours(pair[0]), theirs(pair[1]);
  sockaddr_un target{};
  target.sun_family = AF_UNIX;
  std::memcpy(target.sun_path, address.data(),
              std::min(address.size(), sizeof(target.sun_path) - 1));
  const pid_t child = ::fork();
  if (child < 0) return connections;
  if (child == 0) {
    // In the child of a threaded process: system calls only.
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) == 0) {
        DescriptorMessage message;
        cmsghdr* header = CMSG_FIRSTHDR(&message.header);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
        while (::sendmsg(pair[1], &message.header, MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
      }
      ::close(fd);
    }
    ::_exit(0);
  }
  theirs.reset();
  for (;;) {
    DescriptorMessage message;
    const ssize_t n = ::recvmsg(ours.get(), &message.header, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    cmsghdr* header = CMSG_FIRSTHDR(&message.header);
    if (header != nullptr && header->cmsg_type == SCM_RIGHTS) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
      connections.emplace_back(fd);
    }
  }
  ::waitpid(child, nullptr, 0);
  return connections;
}

// Whether the peer has closed `fd` (end of stream or reset).
bool ClosedByPeer(int fd) {
  pollfd p = {fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// The number the process's next descriptor would get.
rlim_t LowestFreeDescriptor(pid_t pid) {
  std::set<rlim_t> used;
  for (const auto& entry :
       std::filesystem::directory_iterator(absl::StrCat("/proc/", pid, "/fd"))) {
    used.insert(std::stoul(entry.path().filename().string()));
  }
  rlim_t lowest = 0;
  while (used.count(lowest) != 0) ++lowest;
  return lowest;
}

grpc::Status GetManifest(const std::shared_ptr<grpc::Channel>& channel,
                         absl::Duration deadline = absl::Seconds(20)) {
  grpc::ClientContext context;
  context.set_deadline(absl::ToChronoTime(absl::Now() + deadline));
  pb::GetManifestResponse manifest;
  return pb::Runtime::NewStub(channel)->GetManifest(&context, {}, &manifest);
}

int LogLinesWith(const std::string& log, absl::string_view message) {
  int count = 0;
  for (absl::string_view line : absl::StrSplit(log, '\n')) {
    if (absl::StrContains(line, absl::StrCat("\"@message\":\"", message, "\""))) ++count;
  }
  return count;
}

void Report(const char* what, pid_t pid) {
  absl::StatusOr<ProcessStats> stats = StatsOf(pid);
  ASSERT_TRUE(stats.ok()) << stats.status();
  std::printf("%s: %d descriptors, %d threads, %lld KiB resident\n", what, stats->descriptors,
              stats->threads, static_cast<long long>(stats->resident_kib));
}

TEST(FloodTest, IdleConnectionsBeyondTheDescriptorLimitDoNotEndServing) {
  constexpr int kFlood = 1100;
  if (!AllowDescriptors(kFlood + 200)) GTEST_SKIP() << "descriptor limit too low for the flood";
  std::unique_ptr<Plugin> plugin = Plugin::Start();
  ASSERT_NE(plugin, nullptr);
  const rlimit limit = {1024, 1024};
  ASSERT_EQ(::prlimit(plugin->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  Report("plain, before the flood", plugin->pid());

  std::vector<UniqueFd> flood = Flood(plugin->host().handshake().address, kFlood);
  // Silent connections give way to those that follow, and the last of them
  // go when their time runs out; the plug-in keeps serving the host's open
  // connection and its own costs stay bounded.
  ASSERT_TRUE(Eventually(
      [&] {
        int closed = 0;
        for (const UniqueFd& fd : flood) closed += ClosedByPeer(fd.get()) ? 1 : 0;
        return closed >= static_cast<int>(flood.size()) - kConnectionCap;
      },
      absl::Seconds(30)));
  EXPECT_TRUE(GetManifest(plugin->host().channel()).ok());
  absl::StatusOr<ProcessStats> stats = StatsOf(plugin->pid());
  ASSERT_TRUE(stats.ok()) << stats.status();
  Report("plain, 1,100 idle connections", plugin->pid());
  EXPECT_LT(stats->descriptors, 2 * kConnectionCap + 100);

  // New connections are served, while the flood is held and after.
  for (int round = 0; round < 2; ++round, flood.clear()) {
    SCOPED_TRACE(round);
    bool served = Eventually(
        [&] {
          absl::StatusOr<std::shared_ptr<grpc::Channel>> channel = plugin->host().NewChannel();
          return channel.ok() && GetManifest(*channel, absl::Seconds(5)).ok();
        },
        absl::Seconds(30));
    EXPECT_TRUE(served) << plugin->host().process().Stderr();
  }
  plugin->ExpectCleanShutdown();
  EXPECT_EQ(
      LogLinesWith(plugin->host().process().Stderr(), "closing connections that sent nothing"), 1);
}

// With no descriptor to spare, accept(2) itself fails: the plug-in waits
// and tries again instead of ending, and serves once descriptors are free.
TEST(FloodTest, AcceptOutlastsRunningOutOfDescriptors) {
  std::unique_ptr<Plugin> plugin = Plugin::Start();
  ASSERT_NE(plugin, nullptr);
  rlimit ample{};
  ASSERT_EQ(::prlimit(plugin->pid(), RLIMIT_NOFILE, nullptr, &ample), 0);
  const rlimit none_to_spare = {LowestFreeDescriptor(plugin->pid()), ample.rlim_max};
  ASSERT_EQ(::prlimit(plugin->pid(), RLIMIT_NOFILE, &none_to_spare, nullptr), 0);
  std::vector<UniqueFd> waiting = Flood(plugin->host().handshake().address, 5);
  EXPECT_TRUE(plugin->host().process().WaitForStderr("accept failed; retrying", absl::Seconds(20)));
  EXPECT_TRUE(GetManifest(plugin->host().channel()).ok());

  ASSERT_EQ(::prlimit(plugin->pid(), RLIMIT_NOFILE, &ample, nullptr), 0);
  absl::StatusOr<std::shared_ptr<grpc::Channel>> channel = plugin->host().NewChannel();
  ASSERT_TRUE(channel.ok()) << channel.status();
  EXPECT_TRUE(GetManifest(*channel).ok()) << plugin->host().process().Stderr();
  plugin->ExpectCleanShutdown();
}

TEST(FloodTest, TLSHandshakesThatNeverStartCannotLockTheHostOut) {
  constexpr int kFlood = 400;
  ASSERT_TRUE(AllowDescriptors(kFlood + 200));
  std::unique_ptr<Plugin> plugin = Plugin::Start({.tls = true});
  ASSERT_NE(plugin, nullptr);
  Report("TLS, before the flood", plugin->pid());

  std::vector<UniqueFd> flood = Flood(plugin->host().handshake().address, kFlood);
  // The host's new connection completes while the flood is held.
  absl::StatusOr<std::shared_ptr<grpc::Channel>> channel = plugin->host().NewChannel();
  ASSERT_TRUE(channel.ok()) << channel.status();
  grpc::Status status = GetManifest(*channel);
  EXPECT_TRUE(status.ok()) << status.error_message();
  absl::StatusOr<ProcessStats> stats = StatsOf(plugin->pid());
  ASSERT_TRUE(stats.ok()) << stats.status();
  Report("TLS, 400 connections without a hello", plugin->pid());
  EXPECT_LT(stats->threads, kConnectionCap + 60);
  EXPECT_LT(stats->descriptors, 3 * kConnectionCap + 100);

  // Every one of them is dropped, at the latest when its time to send a
  // first byte runs out.
  EXPECT_TRUE(Eventually(
      [&] {
        for (const UniqueFd& fd : flood) {
          if (!ClosedByPeer(fd.get())) return false;
        }
        return true;
      },
      absl::Seconds(30)));
  EXPECT_TRUE(GetManifest(*channel).ok());
  plugin->ExpectCleanShutdown();
}

// A connection of the host itself may stay silent for longer than anyone
// else's (a multiplexing host speaks only once its first stream opens):
// another process's silent connection is closed when its time runs out,
// the host's is kept.
TEST(FloodTest, TheHostsOwnSilentConnectionIsNotTimedOut) {
  std::unique_ptr<Plugin> plugin = Plugin::Start();
  ASSERT_NE(plugin, nullptr);
  const std::string& address = plugin->host().handshake().address;
  absl::StatusOr<UniqueFd> hosts = DialUnix(address);
  ASSERT_TRUE(hosts.ok()) << hosts.status();
  std::vector<UniqueFd> others = Flood(address, 1);
  ASSERT_EQ(others.size(), 1u);
  ASSERT_TRUE(Eventually([&] { return ClosedByPeer(others[0].get()); }, absl::Seconds(30)));
  EXPECT_FALSE(ClosedByPeer(hosts->get()));
  EXPECT_TRUE(GetManifest(plugin->host().channel()).ok());
  plugin->ExpectCleanShutdown();
}

// No socket path besides the announced one: TLS works in a directory whose
// path leaves room for little more than the socket's own name.
TEST(FloodTest, TLSServesInALongSocketDirectory) {
  TempDir base;
  std::string directory = base.path() + "/";
  directory.append(85 - directory.size(), 'd');
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  absl::StatusOr<std::unique_ptr<pluginhost::PluginHost>> host = pluginhost::PluginHost::Start(
      {.executable = PluginExecutable(), .socket_dir = directory, .tls = true});
  ASSERT_TRUE(host.ok()) << host.status();
  absl::Status connected = (*host)->Connect();
  ASSERT_TRUE(connected.ok()) << connected << (*host)->process().Stderr();
  EXPECT_TRUE(GetManifest((*host)->channel()).ok()) << (*host)->process().Stderr();
  absl::StatusOr<int> status = (*host)->Shutdown(absl::Seconds(20));
  ASSERT_TRUE(status.ok()) << status.status();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(std::filesystem::is_empty(directory));
}

// Processes of their own that keep connecting to a socket, one connection
// every `interval` each (without a pause for none), and never send a byte, holding their latest
// connections open: a local program gone wrong, or one bent on keeping the
// host out. Killed when this is destroyed.
class SilentConnectors {
 public:
  SilentConnectors(const std::string& address, int processes, absl::Duration interval) {
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    std::memcpy(target.sun_path, address.data(),
                std::min(address.size(), sizeof(target.sun_path) - 1));
    const timespec pause = absl::ToTimespec(interval);
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) Connect(target, pause);  // never returns
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~SilentConnectors() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  int started() const { return static_cast<int>(pids_.size()); }

 private:
  // In the child of a threaded process: system calls only.
  [[noreturn]] static void Connect(const sockaddr_un& target, const timespec& pause) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    constexpr int kHeld = 100;
    int held[kHeld];
    for (int& fd : held) fd = -1;
    for (unsigned i = 0;; ++i) {
      if (pause.tv_sec != 0 || pause.tv_nsec != 0) ::nanosleep(&pause, nullptr);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
        ::close(fd);
        continue;
      }
      int& slot = held[i % kHeld];
      if (slot >= 0) ::close(slot);
      slot = fd;
    }
  }

  std::vector<pid_t> pids_;
};

// Up to 10,000 connections a second each: more than the accept loop took
// when it waited on each connection's place.
constexpr int kSilentProcesses = 4;
constexpr absl::Duration kSilentInterval = absl::Microseconds(100);
constexpr int kNewConnections = 20;

// While the silent connections go on, every new connection the host makes
// is served, its open connection keeps working, and Shutdown ends the
// plug-in.
void ExpectHostConnectsThroughSilentConnections(Plugin& plugin, const char* mode) {
  SilentConnectors silent(plugin.host().handshake().address, kSilentProcesses, kSilentInterval);
  ASSERT_EQ(silent.started(), kSilentProcesses);
  absl::SleepFor(absl::Milliseconds(300));  // the burst is under way
  int served = 0;
  std::string failures;
  for (int i = 0; i < kNewConnections; ++i) {
    absl::StatusOr<std::shared_ptr<grpc::Channel>> channel = plugin.host().NewChannel();
    ASSERT_TRUE(channel.ok()) << channel.status();
    grpc::Status status = GetManifest(*channel, absl::Seconds(10));
    if (status.ok()) {
      ++served;
    } else {
      absl::StrAppend(&failures, "\n", status.error_code(), ": ", status.error_message());
    }
  }
  std::printf("%s, %d processes connecting silently: %d of %d new connections served\n", mode,
              kSilentProcesses, served, kNewConnections);
  EXPECT_EQ(served, kNewConnections) << failures;
  EXPECT_TRUE(GetManifest(plugin.host().channel()).ok());
  plugin.ExpectCleanShutdown();
}

class SilentConnectionsTest : public ::testing::TestWithParam<bool> {};

TEST_P(SilentConnectionsTest, CannotKeepTheHostsNewConnectionsOut) {
  const bool tls = GetParam();
  std::unique_ptr<Plugin> plugin = Plugin::Start({.tls = tls});
  ASSERT_NE(plugin, nullptr);
  ExpectHostConnectsThroughSilentConnections(*plugin, tls ? "mutual TLS" : "plain");
}

// Multiplexed, the host's one socket connection carries everything, and
// only one is ever served: silent connections made before the host's
// cannot take its place, and the host's streams are served meanwhile.
TEST(SilentConnectionsMultiplexedTest, CannotTakeTheHostsConnection) {
  TempDir socket_dir;
  absl::StatusOr<std::unique_ptr<pluginhost::PluginHost>> host = pluginhost::PluginHost::Start(
      {.executable = PluginExecutable(), .socket_dir = socket_dir.path(), .multiplex = "1"});
  ASSERT_TRUE(host.ok()) << host.status();
  std::string address;
  ASSERT_TRUE(Eventually(
      [&] {
        std::vector<std::string> entries = socket_dir.Entries();
        for (const std::string& entry : entries) {
          if (absl::StartsWith(entry, "plugin")) address = socket_dir.path() + "/" + entry;
        }
        return !address.empty();
      },
      absl::Seconds(10)));
  SilentConnectors silent(address, kSilentProcesses, kSilentInterval);
  ASSERT_EQ(silent.started(), kSilentProcesses);
  absl::SleepFor(absl::Milliseconds(300));  // the burst is under way
  // A connection that is never served waits in the socket's backlog for
  // good: ending the plug-in ends the wait.
  absl::Notification connected;
  absl::Status connect_status;
  std::thread connect([&] {
    connect_status = (*host)->Connect();
    if (connect_status.ok()) {
      const grpc::Status called = GetManifest((*host)->channel());
      if (!called.ok()) connect_status = absl::UnavailableError(called.error_message());
    }
    connected.Notify();
  });
  const bool in_time = connected.WaitForNotificationWithTimeout(absl::Seconds(30));
  if (!in_time) ::kill((*host)->process().pid(), SIGKILL);
  connect.join();
  ASSERT_TRUE(in_time) << "the host's connection was never served";
  ASSERT_TRUE(connect_status.ok()) << connect_status << (*host)->process().Stderr();
  int served = 0;
  for (int i = 0; i < kNewConnections; ++i) {
    absl::StatusOr<std::shared_ptr<grpc::Channel>> channel = (*host)->NewChannel();
    ASSERT_TRUE(channel.ok()) << channel.status();
    if (GetManifest(*channel, absl::Seconds(10)).ok()) ++served;
  }
  std::printf(
      "multiplexed, %d processes connecting silently from the start: %d of %d new "
      "streams served\n",
      kSilentProcesses, served, kNewConnections);
  EXPECT_EQ(served, kNewConnections);
  absl::StatusOr<int> status = (*host)->Shutdown(absl::Seconds(20));
  ASSERT_TRUE(status.ok()) << status.status();
  EXPECT_EQ(*status, 0);
}

// Processes that connect without a pause fill the socket's backlog faster
// than anything can take connections from it: the host's new connections
// may be refused by the kernel then, but Shutdown still ends the plug-in.
TEST(SilentConnectionsWithoutPauseTest, CannotHoldOffShutdown) {
  std::unique_ptr<Plugin> plugin = Plugin::Start();
  ASSERT_NE(plugin, nullptr);
  SilentConnectors silent(plugin->host().handshake().address, kSilentProcesses,
                          absl::ZeroDuration());
  ASSERT_EQ(silent.started(), kSilentProcesses);
  absl::SleepFor(absl::Milliseconds(300));
  EXPECT_TRUE(GetManifest(plugin->host().channel()).ok());
  plugin->ExpectCleanShutdown();
}

INSTANTIATE_TEST_SUITE_P(Modes, SilentConnectionsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& tls) {
                           return tls.param ? "MutualTLS" : "Plain";
                         });

// The server's limit on streams per connection (serve.cc).
constexpr int kStreamsPerConnection = 32;
// Threads of the plug-in that do not serve calls may come and go (the
// gRPC runtime's pollers and timers, the database's cancel threads).
constexpr int kThreadSlack = 16;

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
    std::printf("600 streams on one connection: %d threads before, %d at the peak\n", before, peak);
    EXPECT_GT(peak, 0) << "the streams never reached the plug-in";
    EXPECT_LE(peak, before + kStreamsPerConnection + kThreadSlack);

    // The host's own connection is served; a call behind the flood on its
    // connection waits its turn (or is turned away), it is not served.
    EXPECT_TRUE(GetManifest(plugin->host().channel()).ok());
    EXPECT_THAT(GetManifest(*flood_channel, absl::Seconds(1)).error_code(),
                AnyOf(Eq(grpc::StatusCode::DEADLINE_EXCEEDED),
                      Eq(grpc::StatusCode::RESOURCE_EXHAUSTED), Eq(grpc::StatusCode::UNAVAILABLE)));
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
  EXPECT_TRUE(
      Eventually([&] { return GetManifest(plugin->host().channel()).ok(); }, absl::Seconds(30)));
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
  std::unique_ptr<Plugin> plugin =
      Plugin::Start({.environment = {{"GRPC_VERBOSITY", "DEBUG"}, {"GRPC_TRACE", "http"}}});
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
