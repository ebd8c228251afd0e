// SHA256_Init and its kin are deprecated in favour of the EVP layer, which
// the checksum avoids (see HashMapped).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "pkg/pluginsdk/manifest/checksum.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "pkg/errors/errors.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::pluginsdk::manifest {
namespace {

constexpr absl::string_view kDeletedSuffix = " (deleted)";

// The hashing calls SHA-256 itself rather than the EVP layer, which would
// first load OpenSSL's configuration and providers: about half a
// millisecond on the start's critical path, for the same block function.

// Whether the whole file could be mapped (and so was hashed).
bool HashMapped(int fd, size_t size, SHA256_CTX* sha) {
  if (size == 0) return true;
  void* bytes = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (bytes == MAP_FAILED) return false;
  (void)::madvise(bytes, size, MADV_SEQUENTIAL);
  SHA256_Update(sha, bytes, size);
  ::munmap(bytes, size);
  return true;
}

absl::Status HashRead(int fd, absl::string_view context, SHA256_CTX* sha) {
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::FromErrno(errno, context);
    }
    if (n == 0) return absl::OkStatus();
    SHA256_Update(sha, chunk, static_cast<size_t>(n));
  }
}

}  // namespace

absl::StatusOr<std::string> ExecutablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
  if (n < 0) return errors::FromErrno(errno, "resolve executable path");
  if (static_cast<size_t>(n) == sizeof(buf)) {
    return errors::New("resolve executable path: path too long");
  }
  absl::string_view path(buf, static_cast<size_t>(n));
  absl::ConsumeSuffix(&path, kDeletedSuffix);
  return std::string(path);
}

absl::StatusOr<ExecutableFile> ExecutableFile::Open(absl::string_view path) {
  std::string context = absl::StrCat("read executable ", errors::Quote(path));
  posix::UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errors::FromErrno(errno, context);
  struct stat file;
  if (::fstat(fd.get(), &file) != 0) return errors::FromErrno(errno, context);
  // A directory opens but cannot be read; say so now, not when hashing.
  if (S_ISDIR(file.st_mode)) return errors::FromErrno(EISDIR, context);
  // The file this process runs from cannot be written while it runs
  // (ETXTBSY), so it cannot shrink under a mapping and make reading it fault;
  // it is mapped, not copied. Any other file is read.
  struct stat running;
  const bool mappable = S_ISREG(file.st_mode) && ::stat("/proc/self/exe", &running) == 0 &&
                        running.st_dev == file.st_dev && running.st_ino == file.st_ino;
  return ExecutableFile(std::move(context), std::move(fd),
                        mappable ? static_cast<size_t>(file.st_size) : kNotMappable);
}

absl::StatusOr<std::string> ExecutableFile::Checksum() {
  SHA256_CTX sha;
  SHA256_Init(&sha);
  if (mapped_size_ == kNotMappable || !HashMapped(fd_.get(), mapped_size_, &sha)) {
    if (absl::Status read = HashRead(fd_.get(), context_, &sha); !read.ok()) return read;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &sha);
  return absl::BytesToHexString(
      absl::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

}  // namespace corvane::pluginsdk::manifest
