// SHA256_Init and its kin are deprecated in favour of the EVP layer, which
// the checksum avoids (see ExecutableFile::Hashing).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "pkg/pluginsdk/manifest/checksum.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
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

}  // namespace

absl::StatusOr<std::string> ExecutablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
  if (n < 0) return errors::FromErrno(errno, "resolve executable path");
  if (static_cast<size_t>(n) == sizeof(buf)) {
    return errors::New("resolve executable path: path too long", absl::StatusCode::kOutOfRange);
  }
  absl::string_view path(buf, static_cast<size_t>(n));
  absl::ConsumeSuffix(&path, kDeletedSuffix);
  return std::string(path);
}

// SHA-256 itself rather than through the EVP layer, which would first load
// OpenSSL's configuration and providers: about half a millisecond on the
// start's critical path, for the same block function.
struct ExecutableFile::Hashing {
  ~Hashing() {
    if (mapped != nullptr) ::munmap(mapped, size);
  }

  SHA256_CTX sha;
  // The whole file when it is mapped; null when it is read instead.
  void* mapped = nullptr;
  size_t size = 0;
  size_t offset = 0;  // of the mapping
  bool done = false;
  absl::Status error;
};

absl::StatusOr<ExecutableFile> ExecutableFile::Open(absl::string_view path) {
  std::string context = absl::StrCat("read executable ", errors::Quote(path));
  posix::UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errors::FromErrno(errno, context);
  struct stat file;
  if (::fstat(fd.get(), &file) != 0) return errors::FromErrno(errno, context);
  // A directory opens but cannot be read; say so now, not when hashing.
  if (S_ISDIR(file.st_mode)) return errors::FromErrno(EISDIR, context);

  auto hashing = std::make_unique<Hashing>();
  SHA256_Init(&hashing->sha);
  // The file this process runs from cannot be written while it runs
  // (ETXTBSY), so it cannot shrink under a mapping and make reading it fault;
  // it is mapped, not copied. Any other file is read.
  struct stat running;
  if (S_ISREG(file.st_mode) && file.st_size > 0 && ::stat("/proc/self/exe", &running) == 0 &&
      running.st_dev == file.st_dev && running.st_ino == file.st_ino) {
    void* mapped = ::mmap(nullptr, file.st_size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (mapped != MAP_FAILED) {
      (void)::madvise(mapped, file.st_size, MADV_SEQUENTIAL);
      hashing->mapped = mapped;
      hashing->size = static_cast<size_t>(file.st_size);
    }
  }
  return ExecutableFile(std::move(context), std::move(fd), std::move(hashing));
}

ExecutableFile::ExecutableFile(std::string context, posix::UniqueFd fd,
                               std::unique_ptr<Hashing> hashing)
    : context_(std::move(context)), fd_(std::move(fd)), hashing_(std::move(hashing)) {}
ExecutableFile::ExecutableFile(ExecutableFile&&) noexcept = default;
ExecutableFile& ExecutableFile::operator=(ExecutableFile&&) noexcept = default;
ExecutableFile::~ExecutableFile() = default;

bool ExecutableFile::HashSome(size_t bytes) {
  Hashing& h = *hashing_;
  if (h.done) return false;
  if (h.mapped != nullptr) {
    const size_t n = std::min(bytes, h.size - h.offset);
    SHA256_Update(&h.sha, static_cast<const unsigned char*>(h.mapped) + h.offset, n);
    h.offset += n;
    h.done = h.offset == h.size;
    return !h.done;
  }
  char chunk[1 << 16];
  while (bytes > 0) {
    ssize_t n = ::read(fd_.get(), chunk, std::min(bytes, sizeof(chunk)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) h.error = errors::FromErrno(errno, context_);
      h.done = true;
      return false;
    }
    SHA256_Update(&h.sha, chunk, static_cast<size_t>(n));
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

absl::StatusOr<std::string> ExecutableFile::Checksum() {
  while (HashSome(SIZE_MAX)) {
  }
  if (!hashing_->error.ok()) return hashing_->error;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &hashing_->sha);
  return absl::BytesToHexString(
      absl::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

}  // namespace corvane::pluginsdk::manifest
