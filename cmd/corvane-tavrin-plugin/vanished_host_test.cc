// The host going away: the executable is launched with its standard output
// and standard error on pipes this test owns, which it closes after the
// handshake line, as a host that exits does. Logging then fails quietly and
// serving goes on; ending (by the controller or by a fatal signal) leaves
// no socket file behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <grpcpp/create_channel.h>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "cmd/corvane-tavrin-plugin/testing/system_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/plugin/grpc_controller.grpc.pb.h"

extern char** environ;

namespace corvane::systemtest {
namespace {

using posix::UniqueFd;

// The plug-in with the host's ends of its standard streams in the test's
// hands. Killed and reaped when destroyed, unless it has been reaped.
class BareLaunch {
 public:
  explicit BareLaunch(const std::string& socket_dir) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    out_.reset(out[0]);
    err_.reset(err[0]);
    UniqueFd out_write(out[1]), err_write(err[1]);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (!absl::StartsWith(*entry, "PLUGIN_")) environment.emplace_back(*entry);
    }
    environment.push_back(absl::StrCat(launch::kCookieKey, "=", launch::kCookieValue));
    environment.push_back("PLUGIN_PROTOCOL_VERSIONS=1");
    environment.push_back("PLUGIN_UNIX_SOCKET_DIR=" + socket_dir);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    const std::string executable = PluginExecutable();
    char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
    if (::posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~BareLaunch() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // The socket path from the handshake line; empty when none came.
  std::string ReadAddress() {
    std::string line;
    const absl::Time give_up = absl::Now() + absl::Seconds(20);
    while (line.find('\n') == std::string::npos && absl::Now() < give_up) {
      pollfd p = {out_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[512];
      ssize_t n = ::read(out_.get(), buffer, sizeof(buffer));
      if (n <= 0) break;
      line.append(buffer, static_cast<size_t>(n));
    }
    std::vector<std::string> fields = absl::StrSplit(line, '|');
    return fields.size() >= 4 ? fields[3] : "";
  }

  // As a host that has exited.
  void CloseStandardStreams() {
    out_.reset();
    err_.reset();
  }

  // The wait status once it ended within `timeout`.
  std::optional<int> Wait(absl::Duration timeout) {
    const absl::Time give_up = absl::Now() + timeout;
    do {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      absl::SleepFor(absl::Milliseconds(20));
    } while (absl::Now() < give_up);
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd out_;
  UniqueFd err_;
};

TEST(VanishedHostTest, ClosedStandardStreamsAreAnOrdinaryEnd) {
  TempDir socket_dir;
  BareLaunch plugin(socket_dir.path());
  ASSERT_GT(plugin.pid(), 0);
  const std::string address = plugin.ReadAddress();
  ASSERT_FALSE(address.empty());
  plugin.CloseStandardStreams();

  // Each interrupt is logged, and every log line now meets a closed pipe.
  for (int i = 0; i < 3; ++i) {
    ::kill(plugin.pid(), SIGINT);
    absl::SleepFor(absl::Milliseconds(50));
  }
  EXPECT_FALSE(plugin.Wait(absl::Milliseconds(300)).has_value()) << "the plug-in ended";

  auto channel = grpc::CreateChannel("unix:" + address, grpc::InsecureChannelCredentials());
  grpc::ClientContext manifest_context;
  manifest_context.set_deadline(absl::ToChronoTime(absl::Now() + absl::Seconds(20)));
  pb::GetManifestResponse manifest;
  grpc::Status status =
      pb::Runtime::NewStub(channel)->GetManifest(&manifest_context, {}, &manifest);
  EXPECT_TRUE(status.ok()) << status.error_message();

  grpc::ClientContext shutdown_context;
  shutdown_context.set_deadline(absl::ToChronoTime(absl::Now() + absl::Seconds(20)));
  ::plugin::Empty empty;
  (void)::plugin::GRPCController::NewStub(channel)->Shutdown(&shutdown_context, empty, &empty);
  std::optional<int> ended = plugin.Wait(absl::Seconds(20));
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << "wait status " << *ended;
  EXPECT_THAT(socket_dir.Entries(), ::testing::IsEmpty());
}

TEST(VanishedHostTest, FatalSignalsLeaveNoSocketFile) {
  for (int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    TempDir socket_dir;
    BareLaunch plugin(socket_dir.path());
    ASSERT_GT(plugin.pid(), 0);
    ASSERT_FALSE(plugin.ReadAddress().empty());
    ASSERT_THAT(socket_dir.Entries(), ::testing::SizeIs(1));
    ::kill(plugin.pid(), signal);
    std::optional<int> ended = plugin.Wait(absl::Seconds(20));
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == signal) << "wait status " << *ended;
    EXPECT_THAT(socket_dir.Entries(), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace corvane::systemtest
