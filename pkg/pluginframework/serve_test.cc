// The framework's own serving tests: the launch checks (serve_checks.h)
// against the test plug-in, the behaviours that need the test plug-in's
// hooks, and the launch checks run in-process.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/strings/match.h"
#include "absl/time/clock.h"
#include "corvane/plugin/v1/common.grpc.pb.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/plugin/grpc_stdio.grpc.pb.h"
#include "pkg/pluginframework/serve.h"
#include "pkg/pluginframework/testing/serve_checks.h"
#include "pkg/pluginhost/host.h"

namespace corvane::pluginframework {
namespace {

using ::corvane::pluginhost::LaunchOptions;
using ::corvane::pluginhost::PluginHost;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using Json = nlohmann::json;

constexpr absl::Duration kTimeout = kServeTimeout;

const Executable kTestPlugin = {"TestPlugin", CORVANE_TEST_PLUGIN};

INSTANTIATE_TEST_SUITE_P(Executables, ServeTest, ::testing::Values(kTestPlugin),
                         [](const auto& info) { return info.param.name; });

// Behaviours that need the test plug-in's own hooks.
class TestPluginServeTest : public ServeTest {};

// The plug-in's relayed standard streams.
std::unique_ptr<grpc::ClientReader<::plugin::StdioData>> OpenStdio(PluginHost& host,
                                                                   grpc::ClientContext& context) {
  return ::plugin::GRPCStdio::NewStub(host.channel())
      ->StreamStdio(&context, google::protobuf::Empty());
}

// A Configure entry the test plug-in acts on (see test_plugin_main.cc).
void AddTextEntry(plugin::v1::ConfigureRequest& request, const char* key, const std::string& text) {
  plugin::v1::ConfigEntry* entry = request.add_config();
  entry->set_key(key);
  (*entry->mutable_value()->mutable_fields())["text"].set_string_value(text);
}

grpc::Status Configure(PluginHost& host, const plugin::v1::ConfigureRequest& request) {
  grpc::ClientContext context;
  context.set_deadline(absl::ToChronoTime(absl::Now() + kTimeout));
  plugin::v1::ConfigureResponse response;
  return plugin::v1::Runtime::NewStub(host.channel())->Configure(&context, request, &response);
}

TEST_P(TestPluginServeTest, RegistrationErrorEndsServingWithoutHandshake) {
  LaunchOptions options = Options();
  options.environment["TEST_PLUGIN_REGISTER_ERROR"] = "boom";
  std::unique_ptr<PluginHost> host = Start(options);
  ASSERT_NE(host, nullptr);
  absl::StatusOr<int> status = host->process().Wait(kTimeout);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(host->process().Stdout(), "");
  EXPECT_THAT(SocketDirEntries(), IsEmpty());
  std::vector<Json> lines = LogLinesWith(host->process().Stderr(), "protocol init");
  ASSERT_THAT(lines, SizeIs(1)) << host->process().Stderr();
  EXPECT_EQ(lines[0]["error"], "error registering \"corvane\": boom");
}

// Start-up of the plug-in's own that fails once the server is built: no
// handshake line, nor the log line that precedes it, and no socket left.
TEST_P(TestPluginServeTest, StartupThatFailsBeforeTheHandshakeEndsWithItsStatus) {
  LaunchOptions options = Options();
  options.environment["TEST_PLUGIN_NOT_READY"] = "not ready\n";
  std::unique_ptr<PluginHost> host = Start(options);
  ASSERT_NE(host, nullptr);
  absl::StatusOr<int> status = host->process().Wait(kTimeout);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 2);
  EXPECT_EQ(host->process().Stdout(), "");
  EXPECT_THAT(SocketDirEntries(), IsEmpty());
  EXPECT_THAT(host->process().Stderr(), HasSubstr("not ready\n"));
  EXPECT_THAT(LogLinesWith(host->process().Stderr(), "plugin address"), IsEmpty());
}

TEST_P(TestPluginServeTest, FailedListenerEndsServingWithStatusZero) {
  // Multiplexing on, but the host never connects: the multiplexer gives up
  // after its establishment time-out and serving ends with that error.
  LaunchOptions options = Options();
  options.multiplex = "1";
  std::unique_ptr<PluginHost> host = Start(options);
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(host->process().ReadLine(kTimeout).ok());
  absl::StatusOr<int> status = host->process().Wait(kTimeout);
  ASSERT_TRUE(status.ok()) << status.status();
  EXPECT_EQ(*status, 0);
  EXPECT_THAT(SocketDirEntries(), IsEmpty());
  std::vector<Json> lines = LogLinesWith(host->process().Stderr(), "grpc server");
  ASSERT_THAT(lines, SizeIs(1)) << host->process().Stderr();
  EXPECT_EQ(lines[0]["@level"], "error");
  EXPECT_THAT(lines[0].value("error", ""),
              HasSubstr("timed out waiting for connection to be established"));
}

TEST_P(TestPluginServeTest, StandardStreamsReachTheHostInChunks) {
  std::unique_ptr<PluginHost> host = StartConnected(Options());
  ASSERT_NE(host, nullptr);
  grpc::ClientContext stdio_context;
  auto stdio = OpenStdio(*host, stdio_context);

  const std::string big(3000, 'x');
  plugin::v1::ConfigureRequest request;
  AddTextEntry(request, "stdout", big);
  AddTextEntry(request, "stderr", "oops\n");
  ASSERT_TRUE(Configure(*host, request).ok());

  std::string out, err;
  ::plugin::StdioData data;
  while ((out.size() < big.size() || err.empty()) && stdio->Read(&data)) {
    EXPECT_GE(data.data().size(), 1u);
    EXPECT_LE(data.data().size(), 1024u);
    (data.channel() == ::plugin::StdioData::STDOUT ? out : err) += data.data();
  }
  EXPECT_EQ(out, big);
  EXPECT_EQ(err, "oops\n");
  // Only the handshake line reaches the host's standard output directly.
  EXPECT_THAT(host->process().Stdout(), StartsWith("1|1|unix|"));
  EXPECT_THAT(host->process().Stdout(), Not(HasSubstr("xxx")));
  ExpectCleanShutdown(*host);
}

// A host that opens no StreamStdio call: writes to the standard streams go
// on without waiting for it, the oldest output giving way. Once it does
// read, it gets the newest output, in order.
TEST_P(TestPluginServeTest, UnreadStandardStreamsNeverBlockWriters) {
  std::unique_ptr<PluginHost> host = StartConnected(Options());
  ASSERT_NE(host, nullptr);
  // Far beyond what the pipe and the relay hold together.
  for (int i = 0; i < 8; ++i) {
    plugin::v1::ConfigureRequest request;
    AddTextEntry(request, "stderr", std::string(64 * 1024, 'a' + i));
    grpc::Status status = Configure(*host, request);
    ASSERT_TRUE(status.ok()) << "write " << i << ": " << status.error_message();
  }
  EXPECT_THAT(LogLinesWith(host->process().Stderr(),
                           "standard streams not read by the host; dropping the oldest output"),
              SizeIs(1));

  grpc::ClientContext stdio_context;
  auto stdio = OpenStdio(*host, stdio_context);
  plugin::v1::ConfigureRequest request;
  AddTextEntry(request, "stderr", "done\n");
  ASSERT_TRUE(Configure(*host, request).ok());
  std::string err;
  ::plugin::StdioData data;
  while (!absl::EndsWith(err, "done\n") && stdio->Read(&data)) err += data.data();
  ASSERT_TRUE(absl::EndsWith(err, "done\n"));
  // What was kept is the newest output, in the order it was written.
  const std::string kept = err.substr(0, err.size() - 5);
  EXPECT_LE(kept.size(), 2 * 64 * 1024 + 1024u);
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
  EXPECT_TRUE(absl::EndsWith(kept, std::string(1024, 'h')));
  ExpectCleanShutdown(*host);
}

// A handler that ignores its cancellation (stuck in a library) must not keep
// the process alive after the host's Shutdown.
TEST_P(TestPluginServeTest, ShutdownEndsTheProcessDespiteAStuckHandler) {
  std::unique_ptr<PluginHost> host = StartConnected(Options());
  ASSERT_NE(host, nullptr);
  grpc::ClientContext stdio_context;
  auto stdio = OpenStdio(*host, stdio_context);

  plugin::v1::ConfigureRequest request;
  AddTextEntry(request, "stderr", "hanging\n");
  AddTextEntry(request, "hang", "");
  grpc::ClientContext configure_context;
  configure_context.set_deadline(absl::ToChronoTime(absl::Now() + kTimeout));
  plugin::v1::ConfigureResponse response;
  grpc::Status configure_status;
  std::thread caller([&] {
    configure_status = plugin::v1::Runtime::NewStub(host->channel())
                           ->Configure(&configure_context, request, &response);
  });
  // Its stderr line shows the handler has been entered.
  ::plugin::StdioData data;
  ASSERT_TRUE(stdio->Read(&data));
  EXPECT_EQ(data.data(), "hanging\n");

  const absl::Time asked = absl::Now();
  absl::StatusOr<int> status = host->Shutdown(kTimeout);
  const absl::Duration took = absl::Now() - asked;
  caller.join();
  ASSERT_TRUE(status.ok()) << status.status();
  EXPECT_EQ(*status, 0) << host->process().Stderr();
  // Two seconds on a quiet machine; the bound leaves room for a busy one.
  EXPECT_LT(took, absl::Seconds(5));
  EXPECT_FALSE(configure_status.ok());
  EXPECT_THAT(SocketDirEntries(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Executables, TestPluginServeTest, ::testing::Values(kTestPlugin),
                         [](const auto& info) { return info.param.name; });

// The launch checks run in-process: Serve returns the status instead of
// ending the process, and leaves no socket file.
TEST(ServeInProcessTest, RefusedLaunchesReturnTheirStatus) {
  std::string directory = "/tmp/serve-in-process-XXXXXX";
  ASSERT_NE(::mkdtemp(directory.data()), nullptr);
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    int want;
  } cases[] = {
      {"no cookie", {{"PLUGIN_UNIX_SOCKET_DIR", directory}}, 1},
      {"missing socket directory",
       {{"CORVANE_PLUGIN", "yes"}, {"PLUGIN_UNIX_SOCKET_DIR", directory + "/missing"}},
       0},
      {"unknown group",
       {{"CORVANE_PLUGIN", "yes"},
        {"PLUGIN_UNIX_SOCKET_DIR", directory},
        {"PLUGIN_UNIX_SOCKET_GROUP", "4294967295"}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeConfig config;
    config.handshake = {
        .protocol_version = 1, .magic_cookie_key = "CORVANE_PLUGIN", .magic_cookie_value = "yes"};
    config.logger = Logger::New(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    config.getenv = [&c](absl::string_view name) {
      auto it = c.environment.find(std::string(name));
      return it == c.environment.end() ? std::string() : it->second;
    };
    EXPECT_EQ(Serve(config), c.want);
    EXPECT_THAT(std::filesystem::directory_iterator(directory),
                ::testing::ResultOf(
                    [](std::filesystem::directory_iterator it) {
                      return it == std::filesystem::directory_iterator();
                    },
                    true));
  }
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace corvane::pluginframework
