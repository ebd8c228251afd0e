#include "pkg/pluginsdk/manifest/manifest.h"

#include <atomic>
#include <thread>

#include "pkg/errors/errors.h"
#include "pkg/posix/thread.h"

namespace corvane::pluginsdk::manifest {
namespace {

// What the starting thread hashes between looks at whether the hashing
// thread runs: about a tenth of a millisecond, which that thread may wait.
constexpr size_t kHashStep = 256 << 10;

}  // namespace

absl::StatusOr<corvane::plugin::v1::PluginManifest> LoadWithChecksum(
    absl::string_view document, absl::string_view version,
    const ExecutablePathFn& executable_path) {
  absl::StatusOr<std::unique_ptr<ManifestLoad>> load =
      ManifestLoad::Start(document, version, executable_path);
  if (!load.ok()) return load.status();
  return (*load)->Finish();
}

absl::StatusOr<std::unique_ptr<ManifestLoad>> ManifestLoad::Start(
    absl::string_view document, absl::string_view version,
    const ExecutablePathFn& executable_path) {
  // The hashing starts first, before the document is decoded and validated;
  // their errors still come before those of finding and opening the file.
  absl::StatusOr<ExecutableFile> file = [&]() -> absl::StatusOr<ExecutableFile> {
    absl::StatusOr<std::string> path = executable_path();
    if (!path.ok()) return path.status();
    return ExecutableFile::Open(*path);
  }();
  const absl::Status opened = file.status();
  std::unique_ptr<ManifestLoad> load(new ManifestLoad());
  if (opened.ok()) {
    {
      absl::MutexLock lock(&load->mu_);
      load->file_.emplace(*std::move(file));
    }
    ManifestLoad* self = load.get();
    absl::StatusOr<std::thread> hashing = posix::StartThread("hash executable", [self] {
      self->thread_running_.store(true, std::memory_order_relaxed);
      absl::MutexLock lock(&self->mu_);
      self->checksum_ = self->file_->Checksum();
    });
    // Without a thread of its own the hashing waits for Finish.
    if (hashing.ok()) {
      load->hashing_ = *std::move(hashing);
      // A new thread can take a millisecond or more to be running on an idle
      // processor: until it is, the hashing goes on here, a step at a time.
      while (!load->thread_running_.load(std::memory_order_relaxed)) {
        absl::MutexLock lock(&load->mu_);
        if (!load->file_->HashSome(kHashStep)) break;
      }
    }
  }

  constexpr absl::string_view kContext = "load embedded manifest";
  absl::StatusOr<corvane::plugin::v1::PluginManifest> manifest = decode(document);
  if (!manifest.ok()) return errors::Wrap(manifest.status(), kContext);
  if (!version.empty()) manifest->set_version(std::string(version));
  if (absl::Status status = Validate(&*manifest); !status.ok()) {
    return errors::Wrap(status, kContext);
  }
  if (!opened.ok()) return opened;
  load->manifest_ = *std::move(manifest);
  return load;
}

ManifestLoad::~ManifestLoad() {
  if (hashing_.joinable()) hashing_.join();
}

absl::StatusOr<corvane::plugin::v1::PluginManifest> ManifestLoad::Finish() {
  if (hashing_.joinable()) hashing_.join();
  absl::MutexLock lock(&mu_);
  if (!checksum_) checksum_ = file_->Checksum();
  // The mapped file would otherwise stay resident for the process's life.
  file_.reset();
  if (!checksum_->ok()) return checksum_->status();
  manifest_.set_checksum(**std::move(checksum_));
  return std::move(manifest_);
}

}  // namespace corvane::pluginsdk::manifest
