// corvane-connect-as UID GID GROUPS PATH: drops to UID and GID with the
// comma-separated GROUPS (possibly empty) as its only supplementary groups,
// then connects to the Unix socket at PATH. Exits 0 when it connected, 100
// when it could not take the identity or read its arguments, else the errno
// of the failed connect.
//
// The access tests start it instead of forking themselves: changing
// identity in a fork of a multithreaded test process is not safe, and a
// fresh single-threaded program needs no care.
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"

int main(int argc, char** argv) {
  constexpr int kUsage = 100;
  uint32_t uid = 0;
  uint32_t gid = 0;
  if (argc != 5 || !absl::SimpleAtoi(argv[1], &uid) || !absl::SimpleAtoi(argv[2], &gid)) {
    return kUsage;
  }
  std::vector<gid_t> groups;
  for (absl::string_view group : absl::StrSplit(argv[3], ',', absl::SkipEmpty())) {
    uint32_t value = 0;
    if (!absl::SimpleAtoi(group, &value)) return kUsage;
    groups.push_back(value);
  }
  const std::string path = argv[4];
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return kUsage;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());

  if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
    return kUsage;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kUsage;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return 0;
  return errno;
}
