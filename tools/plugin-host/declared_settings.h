// What the plug-in declares in its manifest that the administrator's
// commands need: the watch-sync capability to use, its page limit, and the
// settings with their schema (defaults, choices); and the settings as the
// host sends them. Plain values; functions are thread-safe.
#ifndef CORVANE_TOOLS_PLUGIN_HOST_DECLARED_SETTINGS_H_
#define CORVANE_TOOLS_PLUGIN_HOST_DECLARED_SETTINGS_H_

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "corvane/plugin/v1/common.pb.h"

namespace corvane::tools::plugin_host {

struct Declared {
  std::string capability_id;
  int max_batch_size = 0;
  // settings key -> schema property (with "type", "default", maybe "enum")
  std::map<std::string, nlohmann::json> settings;
};

// The first watch-sync capability of `manifest` and the properties of its
// settings schemas and the global ones, keyed "<schema key>.<property>".
absl::StatusOr<Declared> ReadDeclared(const plugin::v1::PluginManifest& manifest);

// A schema default in the text form the host sends settings in.
std::string DefaultText(const nlohmann::json& property);

// settings key -> value, as sent to the plug-in.
using Settings = std::map<std::string, std::string>;

}  // namespace corvane::tools::plugin_host

#endif  // CORVANE_TOOLS_PLUGIN_HOST_DECLARED_SETTINGS_H_
