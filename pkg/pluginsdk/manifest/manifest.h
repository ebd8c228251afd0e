// Loading a plug-in's built-in manifest document into the PluginManifest
// message that the host reads: decode, stamp the version, validate, stamp the
// checksum of the running executable.
//
// The manifest is loaded once at start-up; the caller owns the result and
// may share it read-only between threads afterwards.
#ifndef CORVANE_PKG_PLUGINSDK_MANIFEST_MANIFEST_H_
#define CORVANE_PKG_PLUGINSDK_MANIFEST_MANIFEST_H_

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "corvane/plugin/v1/common.pb.h"
#include "pkg/pluginsdk/manifest/checksum.h"
#include "pkg/pluginsdk/manifest/json.h"
#include "pkg/pluginsdk/manifest/validate.h"

namespace corvane::pluginsdk::manifest {

// Where the file to checksum lives. The default is the running executable;
// tests hand in a file of their own.
using ExecutablePathFn = std::function<absl::StatusOr<std::string>()>;

// Decodes `document` (see json.h), replaces its version with `version` when
// that is not empty, validates the result and sets `checksum` to the SHA-256
// of the executable file. Decoding and validation errors read
// "load embedded manifest: <cause>"; path and read errors come as they are
// (see checksum.h). Never returns a partial manifest.
absl::StatusOr<corvane::plugin::v1::PluginManifest> LoadWithChecksum(
    absl::string_view document, absl::string_view version,
    const ExecutablePathFn& executable_path = ExecutablePath);

// LoadWithChecksum in two halves, so that start-up goes on while a thread of
// its own hashes the executable (which reads the whole file and is most of
// the loading's time). Start runs every step but the hashing and fails as
// LoadWithChecksum would up to there, with the same errors in the same
// order; Finish waits for the hashing and returns what LoadWithChecksum
// returns.
//
// Start and Finish may be called on different threads; the object is not
// for concurrent use. Destroying it waits for the hashing.
class ManifestLoad {
 public:
  static absl::StatusOr<std::unique_ptr<ManifestLoad>> Start(
      absl::string_view document, absl::string_view version,
      const ExecutablePathFn& executable_path = ExecutablePath);
  ~ManifestLoad();
  ManifestLoad(const ManifestLoad&) = delete;
  ManifestLoad& operator=(const ManifestLoad&) = delete;

  // Call once.
  absl::StatusOr<corvane::plugin::v1::PluginManifest> Finish();

 private:
  ManifestLoad() = default;

  corvane::plugin::v1::PluginManifest manifest_;
  // Set by Start once the file is open, before the hashing thread starts.
  std::optional<ExecutableFile> file_ ABSL_GUARDED_BY(mu_);
  // The hashing begins on Start's thread and moves to its own once that
  // runs, which it says with thread_running_; mu_ hands the file's hashing
  // state from one to the other.
  std::atomic<bool> thread_running_{false};
  absl::Mutex mu_;
  // Written by the hashing thread.
  std::optional<absl::StatusOr<std::string>> checksum_ ABSL_GUARDED_BY(mu_);
  std::thread hashing_;
};

}  // namespace corvane::pluginsdk::manifest

#endif  // CORVANE_PKG_PLUGINSDK_MANIFEST_MANIFEST_H_
