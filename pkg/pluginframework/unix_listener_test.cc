#include "pkg/pluginframework/unix_listener.h"

#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/posix/unix_socket.h"

namespace corvane::pluginframework {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> Entries(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// Without a group only the owner may connect, with one its members too,
// whatever umask the process inherited; nothing but the socket is left in
// the directory, and closing removes it.
TEST(UnixListenerTest, ModeHoldsWhateverTheUmask) {
  std::string directory = "/tmp/unix-listener-test-XXXXXX";
  ASSERT_NE(::mkdtemp(directory.data()), nullptr);
  struct Case {
    std::string group;
    mode_t want;
  } cases[] = {{"", 0600}, {absl::StrCat(::getgid()), 0660}};
  for (mode_t umask : {mode_t{0}, mode_t{077}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(absl::StrCat("umask ", umask, " group \"", c.group, "\""));
      const mode_t previous = ::umask(umask);
      absl::StatusOr<std::unique_ptr<UnixListener>> listener =
          UnixListener::Open({.directory = directory, .group = c.group});
      ::umask(previous);
      ASSERT_TRUE(listener.ok()) << listener.status();
      struct stat info {};
      ASSERT_EQ(::stat((*listener)->Address().c_str(), &info), 0);
      EXPECT_TRUE(S_ISSOCK(info.st_mode));
      EXPECT_EQ(info.st_mode & 07777, c.want);
      EXPECT_EQ(info.st_gid, ::getgid());
      EXPECT_THAT(Entries(directory), ElementsAre(StartsWith("plugin")));
      (*listener)->Close();
      EXPECT_THAT(Entries(directory), ::testing::IsEmpty());
    }
  }
  ::rmdir(directory.c_str());
}

// Whether the other side has closed `fd`.
bool ClosedByPeer(int fd) {
  pollfd p = {fd, POLLIN, 0};
  char byte;
  return ::poll(&p, 1, 0) > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// The first byte `connection` received, without taking it.
char FirstByte(const posix::UniqueFd& connection) {
  char byte = 0;
  return ::recv(connection.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1 ? byte : 0;
}

void Send(const posix::UniqueFd& connection, char byte) {
  ASSERT_EQ(::send(connection.get(), &byte, 1, MSG_NOSIGNAL), 1);
}

// Accept passes over silent connections to one that has spoken; at their
// bound the oldest silent one is closed for a newcomer, and one that
// spoke while it waited is handed out instead; closing closes the rest.
TEST(UnixListenerTest, HandsOutConnectionsThatHaveSpoken) {
  std::string directory = "/tmp/unix-listener-test-XXXXXX";
  ASSERT_NE(::mkdtemp(directory.data()), nullptr);
  absl::StatusOr<std::unique_ptr<UnixListener>> listener =
      UnixListener::Open({.directory = directory});
  ASSERT_TRUE(listener.ok()) << listener.status();
  std::vector<posix::UniqueFd> silent;
  for (int i = 0; i <= UnixListener::kMaxSilentConnections; ++i) {
    absl::StatusOr<posix::UniqueFd> connection = posix::DialUnix((*listener)->Address());
    ASSERT_TRUE(connection.ok()) << connection.status();
    silent.push_back(*std::move(connection));
  }
  absl::StatusOr<posix::UniqueFd> speaker = posix::DialUnix((*listener)->Address());
  ASSERT_TRUE(speaker.ok()) << speaker.status();
  Send(*speaker, 'a');

  absl::StatusOr<posix::UniqueFd> accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted.ok()) << accepted.status();
  EXPECT_EQ(FirstByte(*accepted), 'a');
  EXPECT_TRUE(ClosedByPeer(silent[0].get()));
  EXPECT_FALSE(ClosedByPeer(silent[1].get()));

  Send(silent[2], 'c');
  accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted.ok()) << accepted.status();
  EXPECT_EQ(FirstByte(*accepted), 'c');

  // At the bound again, the oldest has spoken meanwhile: it is served.
  Send(silent[1], 'b');
  std::vector<posix::UniqueFd> newcomers;
  for (int i = 0; i < 2; ++i) {
    absl::StatusOr<posix::UniqueFd> newcomer = posix::DialUnix((*listener)->Address());
    ASSERT_TRUE(newcomer.ok()) << newcomer.status();
    newcomers.push_back(*std::move(newcomer));
  }
  accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted.ok()) << accepted.status();
  EXPECT_EQ(FirstByte(*accepted), 'b');

  (*listener)->Close();
  EXPECT_TRUE(ClosedByPeer(silent[4].get()));
  for (const posix::UniqueFd& newcomer : newcomers) EXPECT_TRUE(ClosedByPeer(newcomer.get()));
  ::rmdir(directory.c_str());
}

TEST(LookupGroupTest, ReadsDecimalIdsAndRefusesWhatIsNoGid) {
  const struct {
    const char* group;
    std::optional<gid_t> want;  // nullopt: "group id out of range"
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"+7", 7},
      {"+0004294967294", 4294967294u},
      {"4294967295", std::nullopt},  // (gid_t)-1: chown would keep the group
      {"4294967296", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999999", std::nullopt},
      {"-5", std::nullopt},
      {"-0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    absl::StatusOr<gid_t> gid = internal::LookupGroup(c.group);
    if (c.want) {
      EXPECT_EQ(gid.value_or(12345), *c.want) << gid.status();
    } else {
      EXPECT_THAT(gid.status().message(), HasSubstr("group id out of range"));
    }
  }
}

TEST(LookupGroupTest, FindsNamesAndReportsUnknownOnes) {
  const ::group* own = ::getgrgid(::getgid());
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(internal::LookupGroup(own->gr_name).value_or(12345), ::getgid());
  for (const char* unknown : {"no-such-group-for-this-test", "+", "-", "7x"}) {
    absl::StatusOr<gid_t> gid = internal::LookupGroup(unknown);
    EXPECT_THAT(gid.status().message(), HasSubstr("unknown group")) << unknown;
  }
}

}  // namespace
}  // namespace corvane::pluginframework
