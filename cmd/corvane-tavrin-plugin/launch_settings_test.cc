// The launch settings a host passes, as the executable reads them: the
// client certificates it trusts, the group it hands its socket to and the
// socket directories it can work in.
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "cmd/corvane-tavrin-plugin/testing/system_testing.h"
#include "gmock/gmock.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "gtest/gtest.h"
#include "pkg/pluginframework/tls/certificate.h"
#include "pkg/pluginframework/tls/testing/test_authority.h"
#include "pkg/pluginframework/tls/tls_config.h"
#include "pkg/pluginhost/host.h"

namespace corvane::systemtest {
namespace {

using ::grpc::health::v1::HealthCheckRequest;
using ::grpc::health::v1::HealthCheckResponse;
using pluginframework::Certificate;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

std::unique_ptr<pluginhost::PluginHost> Launch(pluginhost::LaunchOptions options) {
  options.executable = PluginExecutable();
  absl::StatusOr<std::unique_ptr<pluginhost::PluginHost>> host =
      pluginhost::PluginHost::Start(std::move(options));
  EXPECT_TRUE(host.ok()) << host.status();
  return host.ok() ? std::move(*host) : nullptr;
}

// Every certificate the host lists is trusted as it stands: each of several
// that share their names (as all the host makes do), and a CA-issued leaf
// without its CA. A leaf of the same CA that is not listed is not.
TEST(ClientCertificatesTest, EachListedCertificateIsTrustedAsItStands) {
  absl::StatusOr<Certificate> first = pluginframework::GenerateCertificate();
  absl::StatusOr<Certificate> second = pluginframework::GenerateCertificate();
  ASSERT_TRUE(first.ok() && second.ok());
  absl::StatusOr<std::vector<Certificate>> leaves = pluginframework::IssueLeavesWithOpenSSLTool(2);
  ASSERT_TRUE(leaves.ok()) << leaves.status();
  const Certificate& listed = (*leaves)[0];
  const Certificate& unlisted = (*leaves)[1];

  TempDir socket_dir;
  std::unique_ptr<pluginhost::PluginHost> host =
      Launch({.socket_dir = socket_dir.path(),
              .tls = true,
              .client_certificate_override = absl::StrCat(
                  first->certificate_pem, second->certificate_pem, listed.certificate_pem)});
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(host->Connect().ok()) << host->process().Stderr();
  const std::string& server_pem = host->client_tls()->trusted_pem;

  const struct {
    const char* name;
    const Certificate& presented;
    bool trusted;
  } cases[] = {
      {"first of the same names", *first, true},
      {"second of the same names", *second, true},
      {"listed CA-issued leaf", listed, true},
      {"unlisted leaf of the same CA", unlisted, false},
  };
  std::unique_ptr<pluginhost::ChannelFactory> connections = pluginhost::NewSocketChannelFactory();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ChannelArguments arguments = pluginframework::TLSChannelArguments();
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    absl::StatusOr<std::shared_ptr<grpc::Channel>> channel = connections->NewChannel(
        host->handshake(), pluginframework::ChannelCredentials({c.presented, server_pem}),
        arguments);
    ASSERT_TRUE(channel.ok()) << channel.status();
    grpc::ClientContext context;
    context.set_deadline(absl::ToChronoTime(absl::Now() + absl::Seconds(20)));
    HealthCheckRequest request;
    request.set_service("plugin");
    HealthCheckResponse response;
    const grpc::Status status =
        grpc::health::v1::Health::NewStub(*channel)->Check(&context, request, &response);
    if (c.trusted) {
      EXPECT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(response.status(), HealthCheckResponse::SERVING);
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    }
  }
  // The host's own certificate is not in the list, so its controller call
  // could not get through: the process is killed with the host.
}

// A decimal group id is read as a number, whatever zeros or "+" lead it.
TEST(SocketGroupTest, DecimalIdsWithLeadingZerosOrPlusNameTheGroup) {
  const gid_t gid = ::getgid();
  for (const std::string& group :
       {absl::StrFormat("%07u", gid), absl::StrCat("+", gid), absl::StrCat("+00", gid)}) {
    SCOPED_TRACE(group);
    std::unique_ptr<Plugin> plugin = Plugin::Start({.socket_group = group});
    ASSERT_NE(plugin, nullptr);
    struct stat info {};
    ASSERT_EQ(::stat(plugin->host().handshake().address.c_str(), &info), 0);
    EXPECT_EQ(info.st_gid, gid);
    EXPECT_EQ(info.st_mode & 07777, 0660);
    plugin->ExpectCleanShutdown();
  }
}

// A directory works exactly when the longest socket path in it, "plugin"
// and ten digits, fits a Unix socket address; one byte more fails at once
// and cleanly.
TEST(SocketDirectoryTest, WorksUpToTheLongestAddressThatFits) {
  constexpr size_t kLongestPath = sizeof(sockaddr_un::sun_path) - 1;
  constexpr size_t kLongestName = sizeof("plugin4294967295") - 1;
  TempDir base;
  for (const bool fits : {true, false}) {
    SCOPED_TRACE(fits ? "fits" : "one byte too long");
    const size_t length = kLongestPath - kLongestName - 1 + (fits ? 0 : 1);
    const std::string dir =
        absl::StrCat(base.path(), "/", std::string(length - base.path().size() - 1, 'd'));
    ASSERT_EQ(dir.size(), length);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    std::unique_ptr<pluginhost::PluginHost> host = Launch({.socket_dir = dir});
    ASSERT_NE(host, nullptr);
    if (fits) {
      ASSERT_TRUE(host->Connect().ok()) << host->process().Stderr();
      EXPECT_THAT(host->handshake().address, StartsWith(dir + "/plugin"));
      EXPECT_LE(host->handshake().address.size(), kLongestPath);
      EXPECT_EQ(host->Shutdown().value_or(-1), 0);
    } else {
      EXPECT_EQ(host->process().Wait(absl::Seconds(20)).value_or(-1), 0);
      EXPECT_THAT(host->process().Stdout(), IsEmpty());
      EXPECT_THAT(host->process().Stderr(), HasSubstr("plugin init error"));
      EXPECT_THAT(host->process().Stderr(),
                  HasSubstr(absl::StrCat("socket directory \\\"", dir, "\\\" too long")));
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir));
  }
}

}  // namespace
}  // namespace corvane::systemtest
