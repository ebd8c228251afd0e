#include "pkg/pluginsdk/manifest/checksum.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "absl/strings/escaping.h"
#include "absl/strings/strip.h"
#include "absl/strings/str_cat.h"
#include "pkg/errors/errors.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::pluginsdk::manifest {
namespace {

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

constexpr absl::string_view kDeletedSuffix = " (deleted)";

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

absl::StatusOr<std::string> ExecutableChecksum(absl::string_view path) {
  const std::string context = absl::StrCat("read executable ", errors::Quote(path));
  posix::UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errors::FromErrno(errno, context);

  DigestContext ctx(EVP_MD_CTX_new());
  auto digest_failed = [&context] {
    ERR_clear_error();
    return errors::New(absl::StrCat(context, ": SHA-256 digest failed"));
  };
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return digest_failed();
  }
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof(chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::FromErrno(errno, context);
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), chunk, static_cast<size_t>(n)) != 1) {
      return digest_failed();
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return digest_failed();
  return absl::BytesToHexString(
      absl::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace corvane::pluginsdk::manifest
