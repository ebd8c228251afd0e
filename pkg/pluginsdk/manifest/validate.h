// The rules that a plug-in manifest must pass before the plug-in serves:
// presentation texts and links the host can show, known capability kinds, a
// usable watch-sync capability, and settings forms that only refer to
// settings that exist.
//
// Validate is a pure function and thread-safe.
#ifndef CORVANE_PKG_PLUGINSDK_MANIFEST_VALIDATE_H_
#define CORVANE_PKG_PLUGINSDK_MANIFEST_VALIDATE_H_

#include "absl/status/status.h"
#include "corvane/plugin/v1/common.pb.h"

namespace corvane::pluginsdk::manifest {

// OK when `manifest` passes every rule, otherwise the error of the first
// broken rule. A null manifest fails. Reads the manifest and changes nothing.
absl::Status Validate(const corvane::plugin::v1::PluginManifest* manifest);

}  // namespace corvane::pluginsdk::manifest

#endif  // CORVANE_PKG_PLUGINSDK_MANIFEST_VALIDATE_H_
