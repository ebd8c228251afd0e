// Runs the built executable the way a person or the host starts it.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <nlohmann/json.hpp>

#include "cmd/corvane-tavrin-plugin/builtin_manifest.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/launch/environment.h"
#include "pkg/pluginsdk/manifest/json.h"

namespace corvane::tavrinplugin {
namespace {

// Starts the built executable as a child process with a chosen argument list and environment, then
// compares its exit status and both output streams with exact expectations. Every run goes through
// RunProcess, which hands back an Exited; its status stays -1 when the child could not be started.
// The manifest tests check the printed JSON against values obtained independently: the sha256sum
// tool, the ELF header and the built-in document. The launch tests check that a refused start
// prints nothing on standard output and gives the right status and message.
struct Exited {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `argv` with exactly the environment `env`, collecting both output
// streams, or only standard error when standard output goes to `stdout_file`.
Exited RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const char* stdout_file = nullptr) {
  int out[2], err[2];
  // Close-on-exec keeps these four descriptors out of the new program; the copies that dup2 puts
  // on descriptors 1 and 2 do not carry the flag and survive.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_file != nullptr) {
    // There is no O_CREAT, so the file must already exist. The child then never gets the pipe's
    // write end, so `out` reads end of file at once and stays empty.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_file, O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char*> args, vars;
  // posix_spawn wants arrays of mutable pointers ended by a null. These borrow the strings in
  // `argv` and `env`, which outlive the call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  args.push_back(nullptr);
  vars.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), vars.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write ends before reading: while one is open, the pipe never
  // reports end of file and the loop below would not finish.
  close(out[1]);
  close(err[1]);
  Exited result;
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << argv[0] << ": " << rc;
    close(out[0]);
    close(err[0]);
    return result;
  }
  pollfd fds[] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[] = {&result.out, &result.err};
  // Both pipes are drained together, since a child blocked on a full pipe would hang if the other
  // were read to its end first. `open` counts the streams that have not ended.
  for (int open = 2; open > 0;) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        sinks[i]->append(buf, n);
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips entries with a negative descriptor, so the finished stream no longer wakes
        // the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // Death by signal is reported the way shells do: signal 9 becomes 137, which cannot be mistaken
  // for the small statuses expected here.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

// The platform name of the processor an ELF executable is for, from its
// header's e_machine, by the names hosts pick plug-ins by.
std::string PlatformArch(const std::string& path) {
  // The 20 bytes reach just past e_machine, which occupies bytes 18 and 19. A file that cannot be
  // read leaves zeros, giving "e_machine 0", which matches no platform name.
  unsigned char header[20] = {};
  std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(header), sizeof(header));
  const int machine = header[18] | header[19] << 8;  // little-endian on both
  switch (machine) {
    case 62:  // EM_X86_64
      return "amd64";
    case 183:  // EM_AARCH64
      return "arm64";
    default:
      return "e_machine " + std::to_string(machine);
  }
}

std::string Sha256Sum(const std::string& path) {
  Exited sum = RunProcess({"/usr/bin/sha256sum", path}, {});
  EXPECT_EQ(sum.status, 0) << sum.err;
  // The tool prints 64 hex digits followed by the file name; only the digits are kept.
  return sum.out.substr(0, 64);
}

// Each line is indented by two spaces per level of the brackets open before it.
void ExpectTwoSpaceIndentation(const std::string& json) {
  ASSERT_TRUE(nlohmann::json::accept(json));  // so brackets are only structure
  int depth = 0;
  std::istringstream lines(json);
  for (std::string line; std::getline(lines, line);) {
    size_t indent = line.find_first_not_of(' ');
    bool closes = line[indent] == '}' || line[indent] == ']';
    // A line that starts with a closing bracket belongs one level further out: at depth 2 it is
    // indented by 2 spaces, any other line by 4.
    EXPECT_EQ(indent, static_cast<size_t>(2 * (depth - (closes ? 1 : 0)))) << line;
    // A trailing comma is skipped to find the bracket before it. A bracket inside a string is not
    // counted, because the line then ends in a quote, and "{}" opened and closed on one line
    // leaves the depth alone.
    char last = line.back() == ',' ? line[line.size() - 2] : line.back();
    if (last == '{' || last == '[') ++depth;
    if (closes) --depth;
  }
}

// The three runs also show that arguments after "manifest" change nothing and that the output is
// identical each time.
TEST(ManifestCommandTest, PrintsTheLoadedManifestWithItsChecksum) {
  const std::string checksum = Sha256Sum(CORVANE_PLUGIN_EXE);
  std::string first;
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{CORVANE_PLUGIN_EXE, "manifest"},
        std::vector<std::string>{CORVANE_PLUGIN_EXE, "manifest", "extra", "--args"},
        std::vector<std::string>{CORVANE_PLUGIN_EXE, "manifest"}}) {
    SCOPED_TRACE(argv.size());
    Exited run = RunProcess(argv, {});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    ASSERT_THAT(run.out, testing::EndsWith("}\n"));
    EXPECT_THAT(run.out, testing::Not(testing::EndsWith("\n\n")));
    ExpectTwoSpaceIndentation(run.out);
    if (first.empty()) first = run.out;
    EXPECT_EQ(run.out, first) << "output differs between runs";

    nlohmann::json printed = nlohmann::json::parse(run.out);
    EXPECT_EQ(printed["checksum"], checksum);
    EXPECT_EQ(
        printed["supportedPlatforms"],
        nlohmann::json::array({{{"os", "linux"}, {"arch", PlatformArch(CORVANE_PLUGIN_EXE)}}}));
    EXPECT_EQ(printed["pluginId"], "community.tavrin.dezerozaz");
    EXPECT_FALSE(printed.contains("plugin_id"));
  }

  // Apart from what start-up stamps, the printout is the built-in document.
  absl::StatusOr<plugin::v1::PluginManifest> printed = pluginsdk::manifest::decode(first);
  absl::StatusOr<plugin::v1::PluginManifest> builtin =
      pluginsdk::manifest::decode(BuiltinManifestDocument());
  ASSERT_TRUE(printed.ok() && builtin.ok());
  // Both fields are filled in at start-up, so the comparison also requires the built-in document
  // to leave them unset.
  printed->clear_checksum();
  printed->clear_supported_platforms();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*printed, *builtin));
}

// Every write to /dev/full fails with ENOSPC, so the executable has to notice the failed output
// and not exit with 0.
TEST(ManifestCommandTest, AManifestThatCannotBeWrittenIsAFailure) {
  Exited run = RunProcess({CORVANE_PLUGIN_EXE, "manifest"}, {}, "/dev/full");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "failed to write manifest: No space left on device\n");
}

// The arguments are near misses of "manifest" (case, a dash, a trailing space), and the cookie is
// absent, wrong or empty.
TEST(LaunchTest, AnythingButManifestNeedsTheHostsCookie) {
  constexpr char kNotAPlugin[] =
      "This binary is a plugin. These are not meant to be executed directly.\n"
      "Please execute the program that consumes these plugins, which will\n"
      "load any plugins automatically\n";
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
  } cases[] = {
      {{}, {}},
      {{"Manifest"}, {}},
      {{"-manifest"}, {}},
      {{"manifest "}, {"PATH=/usr/bin"}},
      {{}, {"CORVANE_PLUGIN=corvane-plugin-7f3a9c2"}},
      {{}, {"CORVANE_PLUGIN="}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {CORVANE_PLUGIN_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(argv) + " " + testing::PrintToString(c.env));
    Exited run = RunProcess(argv, c.env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kNotAPlugin);
  }
}

// A copy of the executable that it may run but not read: its checksum cannot
// be taken, so its manifest cannot be loaded. Root reads any file, so as
// root the copy runs as nobody.
TEST(LaunchTest, AManifestThatCannotBeLoadedEndsWithStatusTwoBeforeAnyOutput) {
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char dir[] = "/tmp/corvane_unreadable_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string copy = std::string(dir) + "/corvane-tavrin-plugin";
  {
    std::ifstream from(CORVANE_PLUGIN_EXE, std::ios::binary);
    // The temporary stream closes at the end of this statement; Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream(copy, std::ios::binary) << from.rdbuf();
  }
  ASSERT_EQ(chmod(copy.c_str(), 0111), 0);
  // mkdtemp creates the directory with mode 0700. The added execute bits let another user reach
  // the copy by name without listing the directory.
  ASSERT_EQ(chmod(dir, 0711), 0);
  std::vector<std::string> prefix;
  if (geteuid() == 0) {
    // setpriv replaces itself with the copy, so the status and output collected are the copy's
    // own.
    prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
  } cases[] = {
      {{"manifest"}, {}},
      // Before the launch is checked: without the cookie too.
      {{}, {}},
      // As the host starts it, with a socket directory it could use.
      {{},
       {"CORVANE_PLUGIN=" + std::string(launch::kCookieValue), "PLUGIN_PROTOCOL_VERSIONS=1",
        "PLUGIN_UNIX_SOCKET_DIR=" + std::string(dir)}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = prefix;
    argv.push_back(copy);
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::PrintToString(argv));
    Exited run = RunProcess(argv, c.env);
    // Status 2 tells a manifest that failed to load from the status 1 of a launch without the
    // cookie.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "read executable \"" + copy + "\": Permission denied\n");
  }
  std::remove(copy.c_str());
  // rmdir succeeds only on an empty directory, so the copy goes first and any leftover socket
  // makes this fail.
  EXPECT_EQ(rmdir(dir), 0) << "something was left in the socket directory";
}

}  // namespace
}  // namespace corvane::tavrinplugin
