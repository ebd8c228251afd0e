/*
 * Runs the loading steps as a chain in which the first failure returns its status, so the
 * executable is located and hashed only for a manifest that has passed validation.
 */
#include "pkg/pluginsdk/manifest/manifest.h"

#include "pkg/errors/errors.h"

namespace corvane::pluginsdk::manifest {

absl::StatusOr<corvane::plugin::v1::PluginManifest> LoadWithChecksum(
    absl::string_view document, absl::string_view version,
    const ExecutablePathFn& executable_path) {
  constexpr absl::string_view kContext = "load embedded manifest";
  absl::StatusOr<corvane::plugin::v1::PluginManifest> manifest = decode(document);
  if (!manifest.ok()) return errors::Wrap(manifest.status(), kContext);
  // Set before Validate, so the argument can supply a version that the document lacks.
  if (!version.empty()) manifest->set_version(std::string(version));
  if (absl::Status status = Validate(&*manifest); !status.ok()) {
    return errors::Wrap(status, kContext);
  }
  absl::StatusOr<std::string> path = executable_path();
  if (!path.ok()) return path.status();
  absl::StatusOr<std::string> checksum = ExecutableChecksum(*path);
  if (!checksum.ok()) return checksum.status();
  // Replaces any checksum that the document itself carried.
  manifest->set_checksum(*std::move(checksum));
  return manifest;
}

}  // namespace corvane::pluginsdk::manifest
