#include "pkg/posix/group.h"

#include <grp.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "pkg/errors/errors.h"

namespace corvane::posix {
namespace {

// Group entries longer than this are refused rather than followed.
constexpr size_t kLongestGroupEntry = 1 << 20;

// Looks `name` up in /etc/group itself, so that names resolve in a build
// without the C library's name-service modules. Absent when the file has
// no such group or cannot be read.
absl::StatusOr<std::optional<gid_t>> FindInGroupFile(const std::string& name) {
  struct CloseFile {
    void operator()(FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<FILE, CloseFile> file(std::fopen("/etc/group", "re"));
  if (file == nullptr) return std::nullopt;
  std::vector<char> buffer(1024);
  for (;;) {
    struct group entry;
    struct group* read = nullptr;
    const int rc = ::fgetgrent_r(file.get(), &entry, buffer.data(), buffer.size(), &read);
    if (rc == ERANGE) {
      if (buffer.size() >= kLongestGroupEntry) {
        return errors::FromErrno(rc, "read /etc/group");
      }
      // Where a failed read leaves the file is unspecified: start over.
      buffer.resize(buffer.size() * 2);
      std::rewind(file.get());
      continue;
    }
    if (rc != 0 || read == nullptr) return std::nullopt;
    if (name == read->gr_name) return read->gr_gid;
  }
}

// The system's group database (which may reach beyond /etc/group).
absl::StatusOr<std::optional<gid_t>> FindInGroupDatabase(const std::string& name) {
  std::vector<char> buffer(1024);
  struct group entry;
  struct group* found = nullptr;
  int rc;
  while ((rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
             ERANGE &&
         buffer.size() < kLongestGroupEntry) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0) return errors::FromErrno(rc, "group database");
  if (found == nullptr) return std::nullopt;
  return found->gr_gid;
}

}  // namespace

absl::StatusOr<std::optional<gid_t>> FindGroup(const std::string& name) {
  absl::StatusOr<std::optional<gid_t>> found = FindInGroupFile(name);
  if (found.ok() && !found->has_value()) found = FindInGroupDatabase(name);
  return found;
}

}  // namespace corvane::posix
