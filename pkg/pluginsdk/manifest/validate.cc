/*
 * Checks a decoded plug-in manifest rule by rule and returns the first rule it breaks as an error,
 * leaving the manifest unchanged. Validate goes from identity to presentation, then capabilities,
 * then the global and user config schemas, and last the schemas inside each capability. The
 * helpers below it return short reasons, to which their callers add the field, capability or
 * schema concerned. The order of the checks therefore decides which message a manifest with
 * several mistakes gets, and tests compare those messages word for word.
 */
#include "pkg/pluginsdk/manifest/validate.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <uriparser/Uri.h>
#include <nlohmann/json.hpp>

#include "absl/status/statusor.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "pkg/errors/errors.h"
#include "pkg/pluginsdk/manifest/parser_error.h"
#include "pkg/unicode/unicode.h"

namespace corvane::pluginsdk::manifest {
namespace {

// Every rule a manifest can break is the caller's input being wrong.
absl::Status Invalid(absl::string_view why) {
  return errors::New(why, absl::StatusCode::kInvalidArgument);
}

using corvane::plugin::v1::AdminFormCondition;
using corvane::plugin::v1::CapabilityDescriptor;
using corvane::plugin::v1::ConfigSchema;
using corvane::plugin::v1::DezerOzazProviderDescriptor;
using corvane::plugin::v1::PluginManifest;
using corvane::plugin::v1::PluginPresentation;

// Shared by the list of known types and the descriptor check, so that the two cannot drift apart.
constexpr absl::string_view kWatchSyncType = "watch_sync_provider.v1";

// Compared exactly, version suffix included. A type missing here is refused by Validate, so a new
// capability type has to be added before any manifest can use it.
constexpr absl::string_view kKnownCapabilityTypes[] = {
    "event_consumer.v1",  "http_routes.v1",       "scheduled_task.v1",    "request_router.v1",
    "media_analyzer.v1",  "auth_provider.v1",     "metadata_provider.v1", "image_resolver.v1",
    "marker_provider.v1", "audiobook_backend.v1", "ebook_backend.v1",     "scan_source.v1",
    kWatchSyncType,
};

// ---- Characters ------------------------------------------------------------

using unicode::Characters;
using unicode::IsControl;
using unicode::IsWhiteSpace;

// Looks at the two ends only; white space further inside is left to the callers. Empty text has no
// ends and passes.
bool HasOuterWhiteSpace(const std::vector<char32_t>& chars) {
  return !chars.empty() && (IsWhiteSpace(chars.front()) || IsWhiteSpace(chars.back()));
}

// One or more runs of [a-z0-9] joined by single '.', '_' or '-'.
bool IsSlug(absl::string_view text) {
  bool after_separator = true;  // the text may not start with one
  for (char c : text) {
    if (absl::ascii_islower(c) || absl::ascii_isdigit(c)) {
      after_separator = false;
    } else if ((c == '.' || c == '_' || c == '-') && !after_separator) {
      after_separator = true;
    } else {
      return false;
    }
  }
  // The flag is still set for empty text and after a trailing separator, so both fail. "a-b"
  // passes, "a--b" stops at the second dash, and "a-" ends here with false.
  return !after_separator;
}

// ---- Presentation ----------------------------------------------------------

using TextField = const std::string& (PluginPresentation::*)() const;

// Pairs the name used in messages with the getter to call, so one loop serves all the fields and a
// new field needs just a table row.
struct SingleLineField {
  absl::string_view name;
  TextField get;
  // Counted in decoded characters, not bytes: "é" counts as one although it takes two bytes in
  // UTF-8.
  int max_chars;
};
constexpr SingleLineField kSingleLineFields[] = {
    {"display_name", &PluginPresentation::display_name, 120},
    {"summary", &PluginPresentation::summary, 240},
    {"publisher_name", &PluginPresentation::publisher_name, 120},
    {"license_spdx", &PluginPresentation::license_spdx, 120},
};

struct NamedField {
  absl::string_view name;
  TextField get;
};
constexpr NamedField kMarkdownFields[] = {
    {"description_markdown", &PluginPresentation::description_markdown},
    {"setup_markdown", &PluginPresentation::setup_markdown},
};
constexpr NamedField kLinkFields[] = {
    {"homepage_url", &PluginPresentation::homepage_url},
    {"source_url", &PluginPresentation::source_url},
    {"support_url", &PluginPresentation::support_url},
    {"changelog_url", &PluginPresentation::changelog_url},
    {"publisher_url", &PluginPresentation::publisher_url},
};
// Unlike the single-line limits, this and the link limit count bytes, so they can be tested before
// the text is decoded.
constexpr size_t kMaxMarkdownBytes = 32768;
constexpr size_t kMaxLinkBytes = 2048;

// Frees what the parser allocated inside the structure before the structure itself; the other
// order would read freed memory.
struct UriDeleter {
  void operator()(UriUriA* uri) const {
    uriFreeUriMembersA(uri);
    delete uri;
  }
};

// Accepts an empty value, as links are optional. The reasons returned do not name the field;
// validatePresentation puts that in front.
absl::Status validatePresentationURL(absl::string_view value) {
  if (value.empty()) return absl::OkStatus();
  if (value.size() > kMaxLinkBytes) {
    return Invalid(absl::StrFormat("exceeds %d bytes", kMaxLinkBytes));
  }
  const std::vector<char32_t> chars = Characters(value);
  // White space of any kind is refused at the ends, but inside the text this looks for plain
  // spaces and control characters; anything else unsuitable is left to the URI parser.
  bool blank = HasOuterWhiteSpace(chars);
  for (char32_t c : chars) blank = blank || c == ' ' || IsControl(c);
  if (blank) return Invalid("contains whitespace or control characters");

  // Held with the plain deleter until parsing succeeds: on failure the parser has already freed
  // the members, and just the structure is left to delete.
  auto uri = std::make_unique<UriUriA>();
  const char* error_pos = nullptr;
  int rc = uriParseSingleUriExA(uri.get(), value.data(), value.data() + value.size(), &error_pos);
  if (rc != URI_SUCCESS) {
    // error_pos points into value, so the difference is a byte offset counted from zero.
    std::string cause = error_pos != nullptr
                            ? absl::StrFormat("invalid syntax at byte %d", error_pos - value.data())
                            : absl::StrFormat("parser error %d", rc);
    return Invalid(absl::StrCat("must be a valid absolute http or https URL: ", cause));
  }
  // From here on the members need freeing too, hence the change of deleter. The parsed ranges
  // point into value and are not copies, so value must outlive them.
  std::unique_ptr<UriUriA, UriDeleter> parsed(uri.release());
  // A null start means that the component is absent; afterLast is one past its final character.
  auto text = [](const UriTextRangeA& r) {
    return r.first == nullptr ? absl::string_view()
                              : absl::string_view(r.first, r.afterLast - r.first);
  };
  const std::string scheme = absl::AsciiStrToLower(text(parsed->scheme));
  // The host part is the host name with any port; a colon alone makes it
  // non-empty.
  const bool has_host = !text(parsed->hostText).empty() || parsed->portText.first != nullptr;
  if ((scheme != "http" && scheme != "https") || !has_host) {
    return Invalid("must be an absolute http or https URL");
  }
  // Tests whether the user part is present, so a user name without a password is refused as well.
  if (parsed->userInfo.first != nullptr) {
    return Invalid("must not contain user credentials");
  }
  return absl::OkStatus();
}

// No field is required here: empty text passes all three loops. Within a loop the table order
// decides which field is reported first.
absl::Status validatePresentation(const PluginPresentation& presentation) {
  for (const SingleLineField& f : kSingleLineFields) {
    const std::vector<char32_t> chars = Characters((presentation.*f.get)());
    if (HasOuterWhiteSpace(chars)) {
      return Invalid(absl::StrFormat(
          "plugin presentation %s must not have leading or trailing whitespace", f.name));
    }
    // The limit itself is allowed: with max_chars at 120, 120 characters pass and 121 fail.
    if (chars.size() > static_cast<size_t>(f.max_chars)) {
      return Invalid(
          absl::StrFormat("plugin presentation %s exceeds %d characters", f.name, f.max_chars));
    }
    for (char32_t c : chars) {
      if (IsControl(c)) {
        return Invalid(
            absl::StrFormat("plugin presentation %s contains control characters", f.name));
      }
    }
  }
  for (const NamedField& f : kMarkdownFields) {
    const std::string& value = (presentation.*f.get)();
    if (value.size() > kMaxMarkdownBytes) {
      return Invalid(
          absl::StrFormat("plugin presentation %s exceeds %d bytes", f.name, kMaxMarkdownBytes));
    }
    for (char32_t c : Characters(value)) {
      // Markdown spans lines, so tab, line feed and carriage return are let through. The
      // single-line loop above refuses them.
      if (IsControl(c) && c != '\t' && c != '\n' && c != '\r') {
        return Invalid(
            absl::StrFormat("plugin presentation %s contains control characters", f.name));
      }
    }
  }
  for (const NamedField& f : kLinkFields) {
    absl::Status status = validatePresentationURL((presentation.*f.get)());
    if (!status.ok()) {
      // Gives messages such as "plugin presentation homepage_url: must not contain user
      // credentials".
      return errors::Wrap(status, absl::StrCat("plugin presentation ", f.name));
    }
  }
  return absl::OkStatus();
}

// ---- Watch-sync capability -------------------------------------------------

bool HasOperation(const DezerOzazProviderDescriptor& d) {
  // provides_watchlist_order is left out on purpose of the rule: it qualifies the watchlist import
  // and does not count as an operation. A new operation flag has to be added here, or a provider
  // offering nothing else is refused.
  return d.export_watched() || d.export_unwatched() || d.import_watched() || d.import_progress() ||
         d.import_favorites() || d.export_favorites() || d.remove_favorites() ||
         d.import_watchlist() || d.export_watchlist() || d.remove_watchlist() ||
         d.scrobble_playback();
}

// Ties type and descriptor together in both directions: the watch-sync type must carry the
// descriptor, and no other type may. Validate has already made sure that type and id are not empty
// and that the type is known.
absl::Status validateDezerOzazCapability(const CapabilityDescriptor& capability) {
  auto fail = [&capability](absl::string_view rule) {
    return Invalid(absl::StrCat("plugin capability ", errors::Quote(capability.id()), ": ", rule));
  };
  // Other types leave here, so the slug rule for ids below applies to watch-sync capabilities
  // alone.
  if (capability.type() != kWatchSyncType) {
    if (!capability.has_watch_sync_provider()) return absl::OkStatus();
    return fail(absl::StrCat("watch_sync_provider descriptor requires type ",
                             errors::Quote(kWatchSyncType)));
  }
  if (!IsSlug(capability.id())) {
    return fail("watch sync capability id must be a path-safe lowercase slug");
  }
  if (!capability.has_watch_sync_provider()) {
    return fail("watch_sync_provider descriptor is required");
  }
  const DezerOzazProviderDescriptor& d = capability.watch_sync_provider();
  if (d.auth_methods().empty()) {
    return fail("at least one watch sync auth method is required");
  }
  // An unspecified entry fails the whole list, even when valid methods stand beside it.
  for (int method : d.auth_methods()) {
    if (method == corvane::plugin::v1::WATCH_SYNC_AUTH_METHOD_UNSPECIFIED) {
      return fail("watch sync auth method cannot be unspecified");
    }
  }
  if (!HasOperation(d)) return fail("at least one watch sync operation is required");
  if (d.provides_watchlist_order() && !d.import_watchlist()) {
    return fail("watchlist order requires watchlist import");
  }
  // Both ends are allowed. Zero is refused, so it cannot be used to mean "no limit".
  if (d.max_batch_size() < 1 || d.max_batch_size() > 100) {
    return fail("watch sync max_batch_size must be between 1 and 100");
  }
  if (d.supported_media_types().empty()) {
    return fail("at least one supported media type is required");
  }
  for (int type : d.supported_media_types()) {
    if (type == corvane::plugin::v1::WATCH_SYNC_MEDIA_TYPE_UNSPECIFIED) {
      return fail("watch sync media type cannot be unspecified");
    }
  }
  // The list may be empty, but an empty entry in it may not, since IsSlug refuses empty text.
  for (const std::string& ns : d.external_id_namespaces()) {
    if (!IsSlug(ns)) {
      return fail(absl::StrCat("invalid external id namespace ", errors::Quote(ns)));
    }
  }
  return absl::OkStatus();
}

// ---- Settings groups -------------------------------------------------------

// What the form checks read of a json_schema: the top-level "type" and the
// "type" of each property (absent when not given or null).
struct SchemaOutline {
  std::optional<std::string> type;
  // A key with no type still means that the property is declared; validateConfigSchema relies on
  // telling that from a missing key.
  std::map<std::string, std::optional<std::string>> properties;
};

// Reads member `name` of `object` as an optional string; null is absent.
absl::StatusOr<std::optional<std::string>> OptionalString(const nlohmann::json& object,
                                                          const std::string& name,
                                                          absl::string_view where) {
  // There are three outcomes: an error for a value of another kind, nullopt for absent or null,
  // and otherwise the string.
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    // `where` brings its own trailing space, or is empty for the top level: "property \"port\"
    // \"type\" must be a string".
    return Invalid(absl::StrCat(where, "\"", name, "\" must be a string"));
  }
  return it->get<std::string>();
}

// Reads the top level and one level of properties; deeper schemas are not looked at. Reasons are
// returned without the schema's key, which validateConfigSchema adds.
absl::StatusOr<SchemaOutline> ParseSchemaOutline(const std::string& text) {
  nlohmann::json doc;
  try {
    // The parser reports bad input by throwing, empty text included. Catching it here turns that
    // into a status, so parse errors do not leave as exceptions.
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Invalid(internal::ParserErrorText(e.what()));
  }
  SchemaOutline outline;
  // A literal null gives an outline without a type, which validateConfigSchema then refuses for
  // not being an object.
  if (doc.is_null()) return outline;
  if (!doc.is_object()) return Invalid("top-level value must be an object");
  absl::StatusOr<std::optional<std::string>> type = OptionalString(doc, "type", "");
  if (!type.ok()) return type.status();
  outline.type = *std::move(type);
  auto props = doc.find("properties");
  if (props == doc.end() || props->is_null()) return outline;
  if (!props->is_object()) return Invalid("\"properties\" must be an object");
  for (const auto& [name, prop] : props->items()) {
    // operator[] creates the entry before the null test, so a property given as null still counts
    // as declared, without a type.
    std::optional<std::string>& prop_type = outline.properties[name];
    if (prop.is_null()) continue;
    if (!prop.is_object()) {
      return Invalid(absl::StrCat("property ", errors::Quote(name), " must be an object"));
    }
    absl::StatusOr<std::optional<std::string>> t =
        OptionalString(prop, "type", absl::StrCat("property ", errors::Quote(name), " "));
    if (!t.ok()) return t.status();
    prop_type = *std::move(t);
  }
  return outline;
}

// The demand a property's "type" puts on a form default, or none.
std::optional<std::string> DefaultValueRule(const std::optional<std::string>& type,
                                            const google::protobuf::Value& value) {
  using Kind = google::protobuf::Value::KindCase;
  if (!type) return std::nullopt;
  // protobuf's Value has a single number kind, so both types share one test and a fractional
  // default is not told apart from a whole one.
  if (*type == "number" || *type == "integer") {
    if (value.kind_case() != Kind::kNumberValue) return "default_value must be numeric";
  } else if (*type == "string") {
    if (value.kind_case() != Kind::kStringValue) return "default_value must be string";
  } else if (*type == "boolean") {
    if (value.kind_case() != Kind::kBoolValue) return "default_value must be boolean";
  }
  // Other types, "array" and "object" among them, put no demand on the default.
  return std::nullopt;
}

// Everything here concerns the admin form: without one, json_schema is not even parsed. The first
// pass checks each field by itself, the second checks references to other fields, and sections
// come last.
absl::Status validateConfigSchema(const ConfigSchema& schema) {
  if (!schema.has_admin_form()) return absl::OkStatus();
  const std::string prefix =
      absl::StrCat("plugin config schema ", errors::Quote(schema.key()), " ");
  auto fail = [&prefix](absl::string_view rule) { return Invalid(absl::StrCat(prefix, rule)); };
  absl::StatusOr<SchemaOutline> outline = ParseSchemaOutline(schema.json_schema());
  if (!outline.ok()) {
    return fail(absl::StrCat("has invalid json_schema: ", outline.status().message()));
  }
  // Comparing the optional directly makes a missing type fail as well, because nullopt never
  // equals "object".
  if (outline->type != "object") return fail("admin_form requires an object json_schema");

  const auto& form = schema.admin_form();
  std::set<std::string> field_keys;
  for (const auto& field : form.fields()) {
    const std::string field_name =
        absl::StrCat("admin_form field ", errors::Quote(field.key()), " ");
    if (field.key().empty()) return fail("admin_form field key is required");
    // insert reports false in `second` when the key is already there, so the later of two equal
    // fields is the one refused.
    if (!field_keys.insert(field.key()).second) {
      return fail(absl::StrCat(field_name, "is duplicated"));
    }
    auto prop = outline->properties.find(field.key());
    if (prop == outline->properties.end()) {
      return fail(absl::StrCat(field_name, "is not declared in json_schema"));
    }
    // Dynamic options lift the demand for a fixed list. The result matters for the two select
    // controls alone.
    const bool needs_options = !field.dynamic_options() && field.options().empty();
    // A property without a type fails here too. This comes before the options test, so a
    // multi_select with both mistakes is reported for its property type.
    if (field.control() == corvane::plugin::v1::ADMIN_FORM_CONTROL_MULTI_SELECT &&
        prop->second != "array") {
      return fail(
          absl::StrCat(field_name, "multi_select control requires an array json_schema property"));
    }
    if ((field.control() == corvane::plugin::v1::ADMIN_FORM_CONTROL_SELECT ||
         field.control() == corvane::plugin::v1::ADMIN_FORM_CONTROL_MULTI_SELECT) &&
        needs_options) {
      return fail(absl::StrCat(field_name, "select control requires options"));
    }
    if (field.has_default_value()) {
      // rule is empty when the property has no type or the default fits it; otherwise it holds the
      // text to report.
      if (auto rule = DefaultValueRule(prop->second, field.default_value())) {
        return fail(absl::StrCat(field_name, *rule));
      }
    }
  }

  // A condition may name a schema property that the form does not show, so that visibility can
  // depend on a setting without a field of its own.
  auto recognised = [&](const std::string& name) {
    return field_keys.count(name) > 0 || outline->properties.count(name) > 0;
  };
  // Checks the show_when conditions of the form element named `owner`.
  auto check_conditions =
      [&](const google::protobuf::RepeatedPtrField<AdminFormCondition>& conditions,
          const std::string& owner) -> absl::Status {
    for (const AdminFormCondition& condition : conditions) {
      if (condition.field().empty())
        return fail(absl::StrCat(owner, "show_when.field is required"));
      if (!recognised(condition.field())) {
        return fail(absl::StrCat(owner, "show_when references unknown field ",
                                 errors::Quote(condition.field())));
      }
    }
    return absl::OkStatus();
  };
  // By now each field key is known to be non-empty, unique and declared, so mistakes in the fields
  // themselves are reported before bad references between them.
  for (const auto& field : form.fields()) {
    const std::string owner = absl::StrCat("admin_form field ", errors::Quote(field.key()), " ");
    if (absl::Status s = check_conditions(field.show_when(), owner); !s.ok()) return s;
    // An empty name means that the field belongs to no exclusive group.
    if (!field.exclusive_group_field().empty() && !recognised(field.exclusive_group_field())) {
      return fail(absl::StrCat(owner, "exclusive_group_field references unknown field ",
                               errors::Quote(field.exclusive_group_field())));
    }
  }
  for (const auto& section : form.sections()) {
    const std::string owner =
        absl::StrCat("admin_form section ", errors::Quote(section.key()), " ");
    for (const std::string& key : section.field_keys()) {
      // Stricter than show_when: with properties a and b but a form field for a alone, a condition
      // may name b, while a section listing b is refused.
      if (field_keys.count(key) == 0) {
        return fail(absl::StrCat(owner, "references unknown field ", errors::Quote(key)));
      }
    }
    if (absl::Status s = check_conditions(section.show_when(), owner); !s.ok()) return s;
  }
  return absl::OkStatus();
}

}  // namespace

// Takes a pointer so that a missing manifest is an ordinary error. LoadWithChecksum stamps its
// version argument before calling this, which is why an empty version here is final.
absl::Status Validate(const PluginManifest* manifest) {
  if (manifest == nullptr) return Invalid("plugin manifest is required");
  if (manifest->plugin_id().empty()) return Invalid("plugin manifest plugin_id is required");
  if (manifest->version().empty()) return Invalid("plugin manifest version is required");
  if (manifest->has_presentation()) {
    if (absl::Status s = validatePresentation(manifest->presentation()); !s.ok()) return s;
  }
  for (const CapabilityDescriptor& capability : manifest->capabilities()) {
    // Both are tested before anything else, as the later messages identify the capability by its
    // id.
    if (capability.type().empty()) return Invalid("plugin capability type is required");
    if (capability.id().empty()) return Invalid("plugin capability id is required");
    const auto& known = kKnownCapabilityTypes;
    if (std::find(std::begin(known), std::end(known), capability.type()) == std::end(known)) {
      return Invalid(absl::StrCat("plugin capability ", errors::Quote(capability.id()),
                                  ": unknown type ", errors::Quote(capability.type())));
    }
    if (absl::Status s = validateDezerOzazCapability(capability); !s.ok()) return s;
  }
  // Iterates over pointers so that the two lists are not copied; global schemas are checked before
  // user ones.
  for (const auto* groups : {&manifest->global_config_schema(), &manifest->user_config_schema()}) {
    for (const ConfigSchema& schema : *groups) {
      if (absl::Status s = validateConfigSchema(schema); !s.ok()) return s;
    }
  }
  // A second loop over the capabilities, so that a mistake in any capability's type or descriptor,
  // or in the manifest's own schemas, is reported before one in a capability's schemas.
  for (const CapabilityDescriptor& capability : manifest->capabilities()) {
    for (const ConfigSchema& schema : capability.config_schema()) {
      if (absl::Status s = validateConfigSchema(schema); !s.ok()) {
        // The schema's message gives just its key, which may recur in several capabilities, so the
        // capability's id is put in front.
        return errors::Wrap(
            s, absl::StrCat("capability ", errors::Quote(capability.id()), " config schema"));
      }
    }
  }
  return absl::OkStatus();
}

}  // namespace corvane::pluginsdk::manifest
