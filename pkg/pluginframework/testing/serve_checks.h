// The framework's launch checks as the host sees them, as a suite
// parameterised by the plug-in executable: the handshake line, the log
// lines, the socket file, the gRPC services, mutual TLS, shutdown and
// signals. The framework's tests instantiate it with the test plug-in; the
// plug-in's system tests with the real executable, so both keep to what the
// framework promises.
//
// Compiled into each test program that instantiates ServeTest.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_TESTING_SERVE_CHECKS_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_TESTING_SERVE_CHECKS_H_

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <nlohmann/json.hpp>

#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "gtest/gtest.h"
#include "pkg/pluginhost/host.h"

namespace corvane::pluginframework {

inline constexpr absl::Duration kServeTimeout = absl::Seconds(20);

struct Executable {
  std::string name;
  std::string path;
};

inline void PrintTo(const Executable& executable, std::ostream* out) { *out << executable.path; }

// The JSON log lines of a plug-in's standard error; plain console texts
// in between are skipped.
std::vector<nlohmann::json> LogLines(const std::string& stderr_text);
std::vector<nlohmann::json> LogLinesWith(const std::string& stderr_text, absl::string_view message);

grpc::health::v1::HealthCheckResponse::ServingStatus CheckHealth(
    const std::shared_ptr<grpc::Channel>& channel, const std::string& service,
    grpc::Status* status_out = nullptr, absl::Duration deadline = absl::Seconds(10));

class ServeTest : public ::testing::TestWithParam<Executable> {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "serve-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    socket_dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(socket_dir_); }

  pluginhost::LaunchOptions Options() const {
    pluginhost::LaunchOptions options;
    options.executable = GetParam().path;
    options.socket_dir = socket_dir_;
    options.handshake_timeout = kServeTimeout;
    return options;
  }

  std::unique_ptr<pluginhost::PluginHost> Start(pluginhost::LaunchOptions options) {
    absl::StatusOr<std::unique_ptr<pluginhost::PluginHost>> host =
        pluginhost::PluginHost::Start(std::move(options));
    EXPECT_TRUE(host.ok()) << host.status();
    return host.ok() ? std::move(*host) : nullptr;
  }

  std::unique_ptr<pluginhost::PluginHost> StartConnected(pluginhost::LaunchOptions options) {
    std::unique_ptr<pluginhost::PluginHost> host = Start(std::move(options));
    if (host == nullptr) return nullptr;
    absl::Status connected = host->Connect();
    EXPECT_TRUE(connected.ok()) << connected << "\nstderr:\n" << host->process().Stderr();
    return connected.ok() ? std::move(host) : nullptr;
  }

  // Entries of the socket directory: the socket while serving, nothing once
  // the plug-in has ended.
  std::vector<std::string> SocketDirEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(socket_dir_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // Stops the plug-in through its controller: status 0, nothing left behind.
  void ExpectCleanShutdown(pluginhost::PluginHost& host) {
    absl::StatusOr<int> status = host.Shutdown(kServeTimeout);
    ASSERT_TRUE(status.ok()) << status.status();
    EXPECT_EQ(*status, 0) << host.process().Stderr();
    EXPECT_THAT(SocketDirEntries(), ::testing::IsEmpty());
  }

  std::string socket_dir_;
};

}  // namespace corvane::pluginframework

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_TESTING_SERVE_CHECKS_H_
