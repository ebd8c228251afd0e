#include "pkg/pluginframework/mux/bridge.h"

#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "pkg/pluginframework/mux/session.h"
#include "pkg/pluginframework/mux/testing/socket_pair.h"

namespace corvane::pluginframework::mux {
namespace {

using testing::SocketPair;

// A bridge whose two sides have ended is reclaimed at once, not when the
// next stream comes: its threads and descriptors do not wait for traffic.
TEST(BridgesTest, FinishedBridgesAreReclaimedWithoutANewStream) {
  auto [a, b] = SocketPair();
  auto plugin = Session::Start(std::move(a), Role::kAccepting);
  auto host = Session::Start(std::move(b), Role::kConnecting);
  ASSERT_TRUE(plugin.ok() && host.ok());
  Bridges bridges;
  for (int i = 0; i < 3; ++i) {
    auto opened = (*host)->Open();
    ASSERT_TRUE(opened.ok());
    auto accepted = (*plugin)->Accept();
    ASSERT_TRUE(accepted.ok());
    absl::StatusOr<posix::UniqueFd> socket = bridges.Attach(*std::move(accepted));
    ASSERT_TRUE(socket.ok()) << socket.status();
    ASSERT_TRUE((*opened)->Write("ping").ok());
    char buf[4];
    ASSERT_EQ(::read(socket->get(), buf, sizeof buf), 4);
    // Both directions end: the host's side closes, then the socket's.
    ASSERT_TRUE((*opened)->Close().ok());
    ASSERT_EQ(::read(socket->get(), buf, sizeof buf), 0);
    socket->reset();
  }
  const absl::Time deadline = absl::Now() + absl::Seconds(30);
  while (bridges.NumBridges() > 0 && absl::Now() < deadline) {
    absl::SleepFor(absl::Milliseconds(10));
  }
  EXPECT_EQ(bridges.NumBridges(), 0u);
  (*plugin)->Close();
}

}  // namespace
}  // namespace corvane::pluginframework::mux
