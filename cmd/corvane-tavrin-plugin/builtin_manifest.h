// The plug-in's manifest document, built into the executable byte for byte
// from manifest.json beside this header (proto3 JSON of PluginManifest with
// the declared field names). Start-up loads it with ManifestLoad.
#ifndef CORVANE_CMD_CORVANE_TAVRIN_PLUGIN_BUILTIN_MANIFEST_H_
#define CORVANE_CMD_CORVANE_TAVRIN_PLUGIN_BUILTIN_MANIFEST_H_

#include "absl/strings/string_view.h"

namespace corvane::tavrinplugin {

// The document's bytes; static storage, valid for the life of the process.
absl::string_view BuiltinManifestDocument();

}  // namespace corvane::tavrinplugin

#endif  // CORVANE_CMD_CORVANE_TAVRIN_PLUGIN_BUILTIN_MANIFEST_H_
