/*
 * Turns a plug-in manifest into a flat table of settings plus the watch-sync capability to use.
 * ReadDeclared first gathers pointers to the schemas, which stay valid only as long as the
 * manifest, then parses each and copies its properties out, so the result does not depend on the
 * manifest. DefaultText works on one such copied property.
 */
#include "tools/plugin-host/declared_settings.h"

#include <vector>

#include "absl/strings/str_cat.h"
#include "pkg/errors/errors.h"

namespace corvane::tools::plugin_host {

namespace v1 = corvane::plugin::v1;

absl::StatusOr<Declared> ReadDeclared(const plugin::v1::PluginManifest& manifest) {
  Declared declared;
  std::vector<const v1::ConfigSchema*> schemas;
  for (const v1::ConfigSchema& schema : manifest.global_config_schema()) schemas.push_back(&schema);
  for (const v1::CapabilityDescriptor& capability : manifest.capabilities()) {
    if (!capability.has_watch_sync_provider() || !declared.capability_id.empty()) continue;
    declared.capability_id = capability.id();
    declared.max_batch_size = capability.watch_sync_provider().max_batch_size();
    for (const v1::ConfigSchema& schema : capability.config_schema()) schemas.push_back(&schema);
  }
  if (declared.capability_id.empty()) {
    return errors::New("the plug-in's manifest declares no watch-sync capability",
                       absl::StatusCode::kFailedPrecondition);
  }
  // Global schemas come first, so a capability's property replaces a global one of the same full
  // key. Schema key "db" with property "port" becomes "db.port".
  for (const v1::ConfigSchema* schema : schemas) {
    // With exceptions switched off, malformed JSON comes back as a discarded value.
    nlohmann::json document = nlohmann::json::parse(schema->json_schema(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
      return errors::New(absl::StrCat("the settings schema ", errors::Quote(schema->key()),
                                      " in the plug-in's manifest is not a JSON object"),
                         absl::StatusCode::kInvalidArgument);
    }
    const auto properties = document.find("properties");
    if (properties == document.end() || !properties->is_object()) continue;
    for (const auto& [name, property] : properties->items()) {
      declared.settings[absl::StrCat(schema->key(), ".", name)] = property;
    }
  }
  return declared;
}

std::string DefaultText(const nlohmann::json& property) {
  const auto found = property.find("default");
  if (found == property.end() || found->is_null()) return "";
  // A string default loses its JSON quotes; other kinds keep their JSON text, such as 30 or true.
  return found->is_string() ? found->get<std::string>() : found->dump();
}

}  // namespace corvane::tools::plugin_host
