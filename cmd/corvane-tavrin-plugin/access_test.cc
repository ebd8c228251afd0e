// Who may reach the plug-in executable: with a socket group, only that
// group's members and the owner; with mutual TLS, only a client holding the
// host's certificate, over its own socket connection or inside a
// multiplexed one.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "cmd/corvane-tavrin-plugin/testing/system_testing.h"
#include "grpcpp/create_channel.h"
#include "gtest/gtest.h"
#include "pkg/pluginframework/tls/certificate.h"
#include "pkg/pluginframework/tls/tls_config.h"
#include "pkg/pluginhost/mux_host.h"
#include "pkg/pluginhost/plugin_process.h"
#include "pkg/posix/unix_socket.h"

namespace corvane::systemtest {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// Tries to connect to the Unix socket at `path` from a helper process that
// runs as `uid` and `gid` with `groups` as its only supplementary groups:
// 0 when it connected, else the errno of the failure (-1 when the helper
// could not be run or did not finish in time; 100 when it could not take the
// identity). A spawned program rather than a fork of this multithreaded
// process, whose forked image could stop in a lock another thread held.
int ConnectAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::string& path) {
  absl::StatusOr<std::unique_ptr<pluginhost::PluginProcess>> helper =
      pluginhost::PluginProcess::Start(
          CORVANE_CONNECT_AS,
          {absl::StrCat(uid), absl::StrCat(gid), absl::StrJoin(groups, ","), path}, {});
  if (!helper.ok()) {
    ADD_FAILURE() << helper.status();
    return -1;
  }
  // The helper is killed when its owner goes, should it not end in time.
  absl::StatusOr<int> status = (*helper)->Wait(absl::Seconds(30));
  if (!status.ok()) {
    ADD_FAILURE() << status.status();
    return -1;
  }
  return *status;
}

TEST(AccessTest, SocketGroupLetsOnlyTheOwnerAndItsMembersIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  constexpr gid_t kGroup = 4321;
  std::unique_ptr<Plugin> plugin = Plugin::Start({.socket_group = absl::StrCat(kGroup)});
  ASSERT_NE(plugin, nullptr);
  // Anyone may pass through the directory: the socket's own mode decides.
  ASSERT_EQ(::chmod(plugin->socket_dir().path().c_str(), 0711), 0);
  const std::string path = plugin->host().handshake().address;
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0660);
  EXPECT_EQ(info.st_gid, kGroup);

  EXPECT_EQ(ConnectAs(kNobody, kNoGroup, {}, path), EACCES);
  EXPECT_EQ(ConnectAs(kNobody, kNoGroup, {kNoGroup}, path), EACCES);
  EXPECT_EQ(ConnectAs(kNobody, kNoGroup, {kGroup}, path), 0);
  EXPECT_EQ(ConnectAs(kNobody, kGroup, {}, path), 0);
  plugin->ExpectCleanShutdown();
}

// Channels with credentials of the test's choosing: over connections of
// their own, or as streams of the multiplexed connection that the host
// opened.
class ChannelMaker : public pluginhost::ChannelFactory {
 public:
  explicit ChannelMaker(bool multiplexed) : multiplexed_(multiplexed) {}

  absl::StatusOr<std::shared_ptr<grpc::Channel>> NewChannel(
      const launch::HandshakeLine& handshake,
      const std::shared_ptr<grpc::ChannelCredentials>& credentials,
      const grpc::ChannelArguments& arguments) override {
    if (!multiplexed_) {
      return grpc::CreateCustomChannel("unix:" + handshake.address, credentials, arguments);
    }
    if (session_ == nullptr) {
      absl::StatusOr<posix::UniqueFd> conn = posix::DialUnix(handshake.address);
      if (!conn.ok()) return conn.status();
      absl::StatusOr<std::unique_ptr<pluginhost::HostSession>> session =
          pluginhost::HostSession::Start(*std::move(conn));
      if (!session.ok()) return session.status();
      session_ = *std::move(session);
    }
    return session_->NewChannel(credentials, arguments);
  }

 private:
  const bool multiplexed_;
  std::unique_ptr<pluginhost::HostSession> session_;
};

// ApplyEvents answers without a database, so a refusal can only come from
// the transport.
grpc::Status ApplyEvents(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::ClientContext context;
  context.set_deadline(absl::ToChronoTime(absl::Now() + absl::Seconds(10)));
  pb::DezerOzazApplyEventsRequest request;
  pb::DezerOzazApplyEventsResponse response;
  return pb::DezerOzazProvider::NewStub(channel)->ApplyEvents(&context, request, &response);
}

class MutualTLSTest : public ::testing::TestWithParam<bool> {};

TEST_P(MutualTLSTest, NoCallCompletesWithoutTheHostsCertificate) {
  const bool multiplexed = GetParam();
  auto maker = std::make_unique<ChannelMaker>(multiplexed);
  ChannelMaker& channels = *maker;
  std::unique_ptr<Plugin> plugin =
      Plugin::Start({.tls = true, .multiplex = multiplexed ? "1" : ""}, std::move(maker));
  ASSERT_NE(plugin, nullptr);
  const launch::HandshakeLine& handshake = plugin->host().handshake();
  const pluginframework::TLSConfig& host_tls = *plugin->host().client_tls();
  absl::StatusOr<pluginframework::Certificate> stranger = pluginframework::GenerateCertificate();
  ASSERT_TRUE(stranger.ok());
  const struct {
    const char* name;
    std::shared_ptr<grpc::ChannelCredentials> credentials;
  } refused[] = {
      {"no client certificate", grpc::SslCredentials({.pem_root_certs = host_tls.trusted_pem})},
      {"another certificate",
       pluginframework::ChannelCredentials({*stranger, host_tls.trusted_pem})},
      {"no TLS", grpc::InsecureChannelCredentials()},
  };
  grpc::ChannelArguments arguments = pluginframework::TLSChannelArguments();
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    absl::StatusOr<std::shared_ptr<grpc::Channel>> channel =
        channels.NewChannel(handshake, r.credentials, arguments);
    ASSERT_TRUE(channel.ok()) << channel.status();
    EXPECT_EQ(ApplyEvents(*channel).error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  // The host's own channel, made before the strangers tried, still works.
  EXPECT_TRUE(ApplyEvents(plugin->host().channel()).ok());
  plugin->ExpectCleanShutdown();
}

INSTANTIATE_TEST_SUITE_P(Connections, MutualTLSTest, ::testing::Bool(), ConnectionKind);

}  // namespace
}  // namespace corvane::systemtest
