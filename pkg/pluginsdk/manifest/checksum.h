// The checksum that a manifest carries: the SHA-256 of the running
// executable file, so the host can tell which build it talks to.
//
// ExecutablePath is thread-safe. An ExecutableFile is opened on one thread
// and may be hashed on another; it is not for concurrent use.
#ifndef CORVANE_PKG_PLUGINSDK_MANIFEST_CHECKSUM_H_
#define CORVANE_PKG_PLUGINSDK_MANIFEST_CHECKSUM_H_

#include <cstddef>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::pluginsdk::manifest {

// The path of the running executable as the kernel records it (the target of
// /proc/self/exe), less the " (deleted)" that marks a file replaced since the
// process started. Errors read "resolve executable path: <cause>".
absl::StatusOr<std::string> ExecutablePath();

// The file to checksum, opened apart from the hashing: what keeps it from
// being read (missing, not readable, a directory) is known at once, while
// the hashing, which reads the whole file, may run beside other work and
// move from one thread to another between calls (the caller orders them).
// Errors read "read executable \"<path>\": <cause>".
class ExecutableFile {
 public:
  static absl::StatusOr<ExecutableFile> Open(absl::string_view path);
  ExecutableFile(ExecutableFile&&) noexcept;
  ExecutableFile& operator=(ExecutableFile&&) noexcept;
  ~ExecutableFile();

  // Hashes up to `bytes` more of the file; whether any are left.
  bool HashSome(size_t bytes);

  // Hashes what is left and returns 64 lower-case hexadecimal digits of the
  // SHA-256 of the whole file. Call once, last.
  absl::StatusOr<std::string> Checksum();

 private:
  struct Hashing;  // the digest's state and how far it got

  ExecutableFile(std::string context, posix::UniqueFd fd, std::unique_ptr<Hashing> hashing);

  std::string context_;  // "read executable \"<path>\""
  posix::UniqueFd fd_;
  std::unique_ptr<Hashing> hashing_;
};

}  // namespace corvane::pluginsdk::manifest

#endif  // CORVANE_PKG_PLUGINSDK_MANIFEST_CHECKSUM_H_
