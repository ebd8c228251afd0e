// The manifest's JSON form: the proto3 canonical JSON mapping of
// PluginManifest, read from the built-in document and written for people.
//
// Reading is strict where protobuf's own parser is lenient: the text must be
// one well-formed JSON object, every field is named at most once (under its
// declared or its JSON name), and every value has the JSON kind of its field.
// Members that name no field and enum names that the enum does not define are
// ignored (a repeated enum drops the element, a singular one keeps its
// default).
//
// Every function here is a pure function and thread-safe.
#ifndef CORVANE_PKG_PLUGINSDK_MANIFEST_JSON_H_
#define CORVANE_PKG_PLUGINSDK_MANIFEST_JSON_H_

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "corvane/plugin/v1/common.pb.h"

namespace corvane::pluginsdk::manifest {

// Decodes a manifest document. Errors read "decode plugin manifest: <cause>".
absl::StatusOr<corvane::plugin::v1::PluginManifest> decode(absl::string_view document);

// The manifest as indented JSON: JSON names, fields in declaration order,
// default values and absent messages left out, enum values by name,
// Struct/Value as plain JSON, two spaces per level, no trailing newline.
absl::StatusOr<std::string> EncodeIndented(const corvane::plugin::v1::PluginManifest& manifest);

namespace internal {

// Checks `json` against the JSON mapping of `type` as described above,
// without building a message. Errors name the offending member's path.
absl::Status CheckStrictJSON(absl::string_view json, const google::protobuf::Descriptor& type);

// Re-indents JSON text laid out one member or element per line with one
// space per level, giving `width` spaces per level. String contents are
// copied unchanged.
std::string Reindent(absl::string_view json, int width);

}  // namespace internal
}  // namespace corvane::pluginsdk::manifest

#endif  // CORVANE_PKG_PLUGINSDK_MANIFEST_JSON_H_
