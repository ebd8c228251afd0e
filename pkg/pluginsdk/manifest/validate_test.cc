/*
 * Tests Validate by breaking one valid manifest in small ways and comparing the error text. Each
 * table row pairs a mutation with the message it should give; RunCases builds a fresh manifest,
 * applies the mutation, validates and compares. The small accessors return references into the
 * manifest, so a mutation edits it in place. Some rows break two rules at once, and the message
 * they want pins down which rule is checked first. A change to a message or to that order
 * therefore fails here even if the manifest is still refused.
 */
#include "pkg/pluginsdk/manifest/validate.h"

#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/errors/errors.h"
#include "pkg/pluginsdk/manifest/json.h"

namespace corvane::pluginsdk::manifest {
namespace {

using corvane::plugin::v1::AdminFormDescriptor;
using corvane::plugin::v1::AdminFormField;
using corvane::plugin::v1::CapabilityDescriptor;
using corvane::plugin::v1::ConfigSchema;
using corvane::plugin::v1::DezerOzazProviderDescriptor;
using corvane::plugin::v1::PluginManifest;
using corvane::plugin::v1::PluginPresentation;

// A manifest that passes every rule, with a settings form that exercises the
// form checks: "host" and "port" have fields, "tags", "tls", "ratio" and
// "note" are properties only ("note" without a type).
constexpr absl::string_view kValidManifest = R"json({
  "plugin_id": "community.example",
  "version": "1.0.0",
  "presentation": {"display_name": "Example", "homepage_url": "https://example.com/x"},
  "capabilities": [{
    "type": "watch_sync_provider.v1",
    "id": "tavrin",
    "watch_sync_provider": {
      "auth_methods": ["WATCH_SYNC_AUTH_METHOD_API_KEY"],
      "import_watched": true,
      "supported_media_types": ["WATCH_SYNC_MEDIA_TYPE_MOVIE"],
      "external_id_namespaces": ["tmdb"],
      "max_batch_size": 100
    }
  }],
  "global_config_schema": [{
    "key": "tavrin",
    "json_schema": "{\"type\":\"object\",\"properties\":{\"host\":{\"type\":\"string\"},\"port\":{\"type\":\"integer\"},\"tags\":{\"type\":\"array\"},\"tls\":{\"type\":\"boolean\"},\"ratio\":{\"type\":\"number\"},\"note\":{}}}",
    "admin_form": {
      "fields": [
        {"key": "host", "show_when": [{"field": "tls"}]},
        {"key": "port", "control": "ADMIN_FORM_CONTROL_NUMBER"}
      ],
      "sections": [{"key": "main", "field_keys": ["host", "port"]}]
    }
  }]
})json";

// Decodes the JSON text again on each call, so every row gets its own copy to change. Rows rely on
// its exact content: max_batch_size is 100, which covers the upper bound of that rule, and
// import_watched is the only operation switched on.
PluginManifest ValidManifest() {
  absl::StatusOr<PluginManifest> m = decode(kValidManifest);
  EXPECT_TRUE(m.ok()) << m.status();
  return *m;
}

// These accessors use mutable_ calls, which create an absent message on access. A row that needs a
// message to be absent must clear it on its parent, as clear_admin_form does on the group; calling
// Form afterwards would bring back an empty form that counts as present.
PluginPresentation& Presentation(PluginManifest& m) { return *m.mutable_presentation(); }
CapabilityDescriptor& Capability(PluginManifest& m) { return *m.mutable_capabilities(0); }
DezerOzazProviderDescriptor& Descriptor(PluginManifest& m) {
  return *Capability(m).mutable_watch_sync_provider();
}
ConfigSchema& Group(PluginManifest& m) { return *m.mutable_global_config_schema(0); }
AdminFormDescriptor& Form(PluginManifest& m) { return *Group(m).mutable_admin_form(); }
// Index 0 is "host", a string with a show_when on "tls"; index 1 is "port", an integer with a
// number control.
AdminFormField& Field(PluginManifest& m, int i) { return *Form(m).mutable_fields(i); }
// Appends behind "host" and "port", so on a fresh manifest the new field has index 2. The key is
// taken as it is, which lets rows add empty, duplicate or undeclared keys.
AdminFormField& AddField(PluginManifest& m, absl::string_view key) {
  AdminFormField& f = *Form(m).add_fields();
  f.set_key(std::string(key));
  return f;
}

// Repeats a whole string, not a single char, because rows need runs of multi-byte characters: 121
// copies of a three-byte character are 363 bytes but only 121 characters.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

// One table row. `mutate` receives a valid manifest and edits it in place; `name` labels a failure
// through SCOPED_TRACE.
struct Case {
  std::string name;
  std::function<void(PluginManifest&)> mutate;
  std::string want;          // empty: the manifest passes
  bool want_prefix = false;  // `want` is only the start (a parser's text follows)
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PluginManifest m = ValidManifest();
    c.mutate(m);
    // The snapshot is taken after the mutation, so the comparison below shows only what Validate
    // itself changed.
    const PluginManifest before = m;
    absl::Status status = Validate(&m);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(m, before))
        << "changed the manifest";
    // Only the message is compared, not the status code. An OK status has an empty message, so a
    // manifest that passes unexpectedly also fails the two branches that want text.
    if (c.want.empty()) {
      EXPECT_TRUE(status.ok()) << status;
    } else if (c.want_prefix) {
      EXPECT_THAT(std::string(status.message()), testing::StartsWith(c.want));
    } else {
      EXPECT_EQ(status.message(), c.want);
    }
  }
}

TEST(ValidateTest, RequiresAManifestWithIdentity) {
  // Null is tested outside the table because RunCases passes the address of a real manifest.
  EXPECT_EQ(Validate(nullptr).message(), "plugin manifest is required");
  RunCases({
      {"valid", [](PluginManifest&) {}, ""},
      {"no plugin_id", [](PluginManifest& m) { m.clear_plugin_id(); },
       "plugin manifest plugin_id is required"},
      {"no version", [](PluginManifest& m) { m.clear_version(); },
       "plugin manifest version is required"},
      {"fields nobody tests",
       [](PluginManifest& m) {
         // The texts set here would break the rules for presentation texts or links: outer white
         // space, control characters, no URL. They pass because those rules do not extend to these
         // fields, not even to a capability's own display_name.
         m.set_corvane_api_version(" \x01");
         m.set_category("\n");
         m.add_supported_platforms();
         Capability(m).set_display_name(" x ");
         Capability(m).set_icon_url("not a url");
       },
       ""},
  });
}

// Limits count characters, not bytes: 120 three-byte characters are 360 bytes and still pass.
// Bytes that do not form valid UTF-8 count one each, so 119 letters plus a two-byte truncated
// sequence make 121 and fail, where counting the fragment as one character would give 120. White
// space at either end is recognised beyond ASCII, and it is reported before control characters,
// which matters for a line feed because it is both.
TEST(ValidateTest, SingleLinePresentationTexts) {
  const std::string three_byte = "\xe2\x82\xac";  // U+20AC, three bytes
  RunCases({
      {"120 three-byte characters",
       [&](PluginManifest& m) { Presentation(m).set_display_name(Repeat(three_byte, 120)); }, ""},
      {"121 characters",
       [&](PluginManifest& m) { Presentation(m).set_display_name(Repeat(three_byte, 121)); },
       "plugin presentation display_name exceeds 120 characters"},
      {"each invalid byte is one character",
       [](PluginManifest& m) { Presentation(m).set_display_name(Repeat("\xff", 121)); },
       "plugin presentation display_name exceeds 120 characters"},
      {"truncated sequence counts byte by byte",
       [](PluginManifest& m) { Presentation(m).set_display_name(Repeat("a", 119) + "\xe2\x82"); },
       "plugin presentation display_name exceeds 120 characters"},
      {"summary of 240 passes",
       [](PluginManifest& m) { Presentation(m).set_summary(Repeat("s", 240)); }, ""},
      {"summary of 241", [](PluginManifest& m) { Presentation(m).set_summary(Repeat("s", 241)); },
       "plugin presentation summary exceeds 240 characters"},
      {"trailing line feed is white space before control",
       [](PluginManifest& m) { Presentation(m).set_summary("Imports\n"); },
       "plugin presentation summary must not have leading or trailing whitespace"},
      {"leading no-break space",
       [](PluginManifest& m) { Presentation(m).set_publisher_name("\xc2\xa0Tavrin"); },
       "plugin presentation publisher_name must not have leading or trailing whitespace"},
      {"trailing ideographic space",
       [](PluginManifest& m) { Presentation(m).set_license_spdx("MIT\xe3\x80\x80"); },
       "plugin presentation license_spdx must not have leading or trailing whitespace"},
      {"inner tab", [](PluginManifest& m) { Presentation(m).set_publisher_name("a\tb"); },
       "plugin presentation publisher_name contains control characters"},
      {"inner C1 control U+0085",
       [](PluginManifest& m) {
         // The literal is split because a hex escape takes every hex digit that follows, and "b"
         // is one; unsplit, the escape would read as \x85b.
         Presentation(m).set_display_name(
             "a\xc2\x85"
             "b");
       },
       "plugin presentation display_name contains control characters"},
      {"inner DEL", [](PluginManifest& m) { Presentation(m).set_license_spdx("a\x7f"); },
       "plugin presentation license_spdx contains control characters"},
      {"a lone 0x85 byte is not a control character",
       [](PluginManifest& m) {
         // U+0085 is encoded as the two bytes C2 85. The byte 85 alone is invalid UTF-8, so it
         // must not be mistaken for that control character. The literal is split for the same
         // reason as above.
         Presentation(m).set_display_name(
             "a\x85"
             "b");
       },
       ""},
      {"inner blanks are fine",
       [](PluginManifest& m) { Presentation(m).set_summary("Imports watched movies."); }, ""},
      {"license over 120",
       [](PluginManifest& m) { Presentation(m).set_license_spdx(Repeat("l", 121)); },
       "plugin presentation license_spdx exceeds 120 characters"},
      {"fields in order: display_name before summary",
       [](PluginManifest& m) {
         // Both fields are broken and the later one is set first, so the wanted message shows that
         // the order of checks is fixed and does not follow the order of assignment.
         Presentation(m).set_summary("\x01");
         Presentation(m).set_display_name(" x");
       },
       "plugin presentation display_name must not have leading or trailing whitespace"},
  });
}

// Markdown texts follow looser rules than single-line ones. Line feed, carriage return and tab are
// allowed, also at the ends, while other control characters are still refused. The limit counts
// bytes here, not characters.
TEST(ValidateTest, MarkdownPresentationTexts) {
  RunCases({
      {"line breaks and tabs pass",
       [](PluginManifest& m) { Presentation(m).set_setup_markdown("\n# Setup\r\n\tstep\n"); }, ""},
      {"bell", [](PluginManifest& m) { Presentation(m).set_setup_markdown("ding\a"); },
       "plugin presentation setup_markdown contains control characters"},
      {"U+0085", [](PluginManifest& m) { Presentation(m).set_description_markdown("a\xc2\x85"); },
       "plugin presentation description_markdown contains control characters"},
      {"32768 bytes pass",
       [](PluginManifest& m) { Presentation(m).set_description_markdown(Repeat("d", 32768)); }, ""},
      {"32769 bytes",
       [](PluginManifest& m) { Presentation(m).set_description_markdown(Repeat("d", 32769)); },
       "plugin presentation description_markdown exceeds 32768 bytes"},
      {"single-line fields come first",
       [](PluginManifest& m) {
         // Both texts contain a bell. The message names license_spdx, so the single-line texts are
         // finished before any Markdown text is looked at.
         Presentation(m).set_description_markdown("\a");
         Presentation(m).set_license_spdx("\a");
       },
       "plugin presentation license_spdx contains control characters"},
  });
}

TEST(ValidateTest, PresentationLinks) {
  // Makes a mutation that sets homepage_url. The URL is captured by value because the returned
  // lambda runs later, inside RunCases, when the parameter no longer exists.
  auto homepage = [](std::string url) {
    return [url](PluginManifest& m) { Presentation(m).set_homepage_url(url); };
  };
  RunCases({
      {"capital scheme", homepage("HTTPS://EXAMPLE.COM/Path"), ""},
      {"port and query", homepage("http://[::1]:8080/a?b=c#d"), ""},
      {"empty link passes", homepage(""), ""},
      {"space inside", homepage("https://example.com/a b"),
       "plugin presentation homepage_url: contains whitespace or control characters"},
      {"trailing em space", homepage("https://example.com\xe2\x80\x83"),
       "plugin presentation homepage_url: contains whitespace or control characters"},
      {"control character", homepage("https://example.com/\x7f"),
       "plugin presentation homepage_url: contains whitespace or control characters"},
      {"2049 bytes", homepage("https://example.com/" + Repeat("a", 2029)),
       "plugin presentation homepage_url: exceeds 2048 bytes"},
      {"2048 bytes pass", homepage("https://example.com/" + Repeat("a", 2028)), ""},
      {"malformed percent-escape", homepage("https://example.com/%zz"),
       "plugin presentation homepage_url: must be a valid absolute http or https URL: ", true},
      {"port that is no number", homepage("https://example.com:http/"),
       "plugin presentation homepage_url: must be a valid absolute http or https URL: ", true},
      {"ftp scheme", homepage("ftp://example.com/file"),
       "plugin presentation homepage_url: must be an absolute http or https URL"},
      {"no scheme", homepage("//example.com/x"),
       "plugin presentation homepage_url: must be an absolute http or https URL"},
      {"no slashes or host", homepage("http:example.com"),
       "plugin presentation homepage_url: must be an absolute http or https URL"},
      {"empty host", homepage("http:///path"),
       "plugin presentation homepage_url: must be an absolute http or https URL"},
      {"relative reference", homepage("/docs"),
       "plugin presentation homepage_url: must be an absolute http or https URL"},
      {"mailto", homepage("mailto:someone@example.com"),
       "plugin presentation homepage_url: must be an absolute http or https URL"},
      {"empty user information", homepage("https://@example.com/"),
       "plugin presentation homepage_url: must not contain user credentials"},
      {"user and password",
       [](PluginManifest& m) { Presentation(m).set_support_url("https://me:pw@example.com/"); },
       "plugin presentation support_url: must not contain user credentials"},
      {"links in order",
       [](PluginManifest& m) {
         // Both links are broken in different ways, and the message is about changelog_url, so
         // that link is checked before publisher_url.
         Presentation(m).set_publisher_url("ftp://x");
         Presentation(m).set_changelog_url("https://u@x");
       },
       "plugin presentation changelog_url: must not contain user credentials"},
  });
}

TEST(ValidateTest, Capabilities) {
  // Type names are compared with case, so a capital "W" makes a known type unknown. The last row
  // adds a capability with an unknown type and no id and wants the id error: the id must be
  // present before the type is looked up, which also lets the type error quote it.
  RunCases({
      {"no type", [](PluginManifest& m) { Capability(m).clear_type(); },
       "plugin capability type is required"},
      {"no id", [](PluginManifest& m) { Capability(m).clear_id(); },
       "plugin capability id is required"},
      {"unknown type", [](PluginManifest& m) { Capability(m).set_type("Watch_sync_provider.v1"); },
       R"(plugin capability "tavrin": unknown type "Watch_sync_provider.v1")"},
      {"another known type without descriptor",
       [](PluginManifest& m) {
         // "Any ID" has capitals and a blank and would fail as a watch-sync id. It passes here
         // because the slug rule applies only to the watch-sync type. The descriptor has to be
         // cleared, since it is refused on any other type.
         Capability(m).set_type("ebook_backend.v1");
         Capability(m).clear_watch_sync_provider();
         Capability(m).set_id("Any ID");
       },
       ""},
      {"descriptor on another type",
       [](PluginManifest& m) { Capability(m).set_type("metadata_provider.v1"); },
       R"(plugin capability "tavrin": watch_sync_provider descriptor requires type "watch_sync_provider.v1")"},
      {"second capability is checked too",
       [](PluginManifest& m) { m.add_capabilities()->set_type("x"); },
       "plugin capability id is required"},
  });
}

// Ids are copied by value into each lambda because the loop variable is gone by the time RunCases
// calls it.
TEST(ValidateTest, WatchSyncCapabilityId) {
  const std::string slug_error = "watch sync capability id must be a path-safe lowercase slug";
  std::vector<Case> cases;
  // Accepted ids show that one character is enough, that a digit may come first, and that ".", "-"
  // and "_" may each separate two parts.
  for (std::string id : {"tavrin", "7", "a.b-c_d", "v2.tmdb"}) {
    cases.push_back({id, [id](PluginManifest& m) { Capability(m).set_id(id); }, ""});
  }
  // Refused ids cover capitals, a separator at either end, two separators in a row (even different
  // ones, as in "a._b"), blanks, letters outside ASCII and a separator alone. "tavrin\n" guards
  // against a match that tolerates a final line feed.
  for (std::string id :
       {"Tavrin", "tavrin-", "-tavrin", "a..b", "a._b", "tavrin\n", "ta vrin", "tävrin", "."}) {
    // The wanted text quotes the id with errors::Quote instead of plain quotation marks, because
    // ids such as "tavrin\n" may not appear verbatim in the message.
    cases.push_back({id, [id](PluginManifest& m) { Capability(m).set_id(id); },
                     "plugin capability " + errors::Quote(id) + ": " + slug_error});
  }
  RunCases(cases);
}

TEST(ValidateTest, WatchSyncDescriptor) {
  auto batch = [](int n) {
    return [n](PluginManifest& m) { Descriptor(m).set_max_batch_size(n); };
  };
  const std::string batch_error =
      R"(plugin capability "tavrin": watch sync max_batch_size must be between 1 and 100)";
  // The quoted id at the start of these messages is the one from the valid manifest, so changing
  // that id there means changing the texts here.
  RunCases({
      {"no descriptor", [](PluginManifest& m) { Capability(m).clear_watch_sync_provider(); },
       R"(plugin capability "tavrin": watch_sync_provider descriptor is required)"},
      {"no auth method", [](PluginManifest& m) { Descriptor(m).clear_auth_methods(); },
       R"(plugin capability "tavrin": at least one watch sync auth method is required)"},
      {"unspecified auth method",
       [](PluginManifest& m) {
         // The value is appended to a list that already holds a valid method, so one unspecified
         // entry is enough to fail the whole list.
         Descriptor(m).add_auth_methods(plugin::v1::WATCH_SYNC_AUTH_METHOD_UNSPECIFIED);
       },
       R"(plugin capability "tavrin": watch sync auth method cannot be unspecified)"},
      {"auth method the enum does not name",
       [](PluginManifest& m) {
         // Only the unspecified value is refused. A number without a name in the enum passes, so a
         // method this build does not know does not make the manifest invalid.
         Descriptor(m).add_auth_methods(static_cast<plugin::v1::DezerOzazAuthMethod>(42));
       },
       ""},
      {"no operation", [](PluginManifest& m) { Descriptor(m).set_import_watched(false); },
       R"(plugin capability "tavrin": at least one watch sync operation is required)"},
      {"watchlist order is no operation",
       [](PluginManifest& m) {
         // Import has to be switched off first, as it is the only operation of the valid manifest.
         // The watchlist order flag merely qualifies an import and does not count as an operation,
         // and the missing operation is reported before the missing watchlist import.
         Descriptor(m).set_import_watched(false);
         Descriptor(m).set_provides_watchlist_order(true);
       },
       R"(plugin capability "tavrin": at least one watch sync operation is required)"},
      {"watchlist order without watchlist import",
       [](PluginManifest& m) { Descriptor(m).set_provides_watchlist_order(true); },
       R"(plugin capability "tavrin": watchlist order requires watchlist import)"},
      {"watchlist order with watchlist import",
       [](PluginManifest& m) {
         // Watchlist import does two things here: it satisfies the order flag and is itself the
         // one operation required.
         Descriptor(m).set_import_watched(false);
         Descriptor(m).set_import_watchlist(true);
         Descriptor(m).set_provides_watchlist_order(true);
       },
       ""},
      {"scrobbling alone is an operation",
       [](PluginManifest& m) {
         Descriptor(m).set_import_watched(false);
         Descriptor(m).set_scrobble_playback(true);
       },
       ""},
      {"batch 0", batch(0), batch_error},
      {"batch 101", batch(101), batch_error},
      {"batch -1", batch(-1), batch_error},
      {"batch 1", batch(1), ""},
      {"no media type", [](PluginManifest& m) { Descriptor(m).clear_supported_media_types(); },
       R"(plugin capability "tavrin": at least one supported media type is required)"},
      {"unspecified media type",
       [](PluginManifest& m) {
         Descriptor(m).add_supported_media_types(plugin::v1::WATCH_SYNC_MEDIA_TYPE_UNSPECIFIED);
       },
       R"(plugin capability "tavrin": watch sync media type cannot be unspecified)"},
      {"no namespaces", [](PluginManifest& m) { Descriptor(m).clear_external_id_namespaces(); },
       ""},
      {"first bad namespace",
       [](PluginManifest& m) {
         // The list already starts with the valid "tmdb". Of the two bad entries added, the
         // message names the one that comes first in the list.
         Descriptor(m).add_external_id_namespaces("TMDB");
         Descriptor(m).add_external_id_namespaces("im db");
       },
       R"(plugin capability "tavrin": invalid external id namespace "TMDB")"},
      {"empty namespace", [](PluginManifest& m) { Descriptor(m).add_external_id_namespaces(""); },
       R"(plugin capability "tavrin": invalid external id namespace "")"},
  });
}

TEST(ValidateTest, SettingsGroupJSONSchema) {
  // Leaves the form with its fields in place. Rows that use it expect the schema itself to be
  // refused, which happens before any form field is compared with the properties.
  auto schema = [](std::string text) {
    return [text](PluginManifest& m) { Group(m).set_json_schema(text); };
  };
  const std::string invalid = R"(plugin config schema "tavrin" has invalid json_schema: )";
  const std::string not_object =
      R"(plugin config schema "tavrin" admin_form requires an object json_schema)";
  // Clear empties the form but leaves it present, so the schema is still read while no field,
  // section or reference rule can fail. Rows that pass, or that want the object error, need this;
  // otherwise "host" and "port" could be reported as undeclared.
  auto empty_form = [](std::string text) {
    return [text](PluginManifest& m) {
      Group(m).set_json_schema(text);
      Form(m).Clear();
    };
  };
  // Two errors are told apart. Text that is not exactly one JSON value, or whose "type" or
  // "properties" have the wrong shape, gives the json_schema error. Text that reads well but does
  // not say "object" gives the admin_form error; null, both as the whole text and as "type",
  // belongs to this second group. Other members are ignored, even malformed ones such as
  // "required": 7.
  RunCases({
      {"no form: schema not read",
       [](PluginManifest& m) {
         // The schema is read only for the sake of the form, so without a form even text that is
         // not JSON passes.
         Group(m).clear_admin_form();
         Group(m).set_json_schema("not json");
       },
       ""},
      {"empty form, empty schema", empty_form(""), invalid, true},
      {"empty form, object schema", empty_form(R"({"type":"object"})"), ""},
      {"empty form, array schema", empty_form(R"({"type":"array"})"), not_object},
      {"two values", schema(R"({"type":"object"} {})"), invalid, true},
      {"top-level null", empty_form("null"), not_object},
      {"top-level array", schema("[]"), invalid, true},
      {"type not a string", schema(R"({"type":["object"]})"), invalid, true},
      {"type null", empty_form(R"({"type":null})"), not_object},
      {"properties not an object", schema(R"({"type":"object","properties":[]})"), invalid, true},
      {"property not an object", schema(R"({"type":"object","properties":{"host":"x"}})"), invalid,
       true},
      {"property type not a string",
       schema(R"({"type":"object","properties":{"host":{"type":1}}})"), invalid, true},
      {"other members ignored",
       empty_form(R"({"type":"object","required":7,"properties":{"a":{"title":[]}}})"), ""},
      {"user group is checked unwrapped",
       [](PluginManifest& m) {
         *m.add_user_config_schema() = Group(m);
         // The user group was copied while the global group still had its form, so only the copy
         // has one now and the error can come from nowhere else. It carries no prefix naming the
         // user schema, unlike the error for a capability's group.
         Group(m).clear_admin_form();
         m.mutable_user_config_schema(0)->set_json_schema("[]");
       },
       invalid, true},
  });
}

TEST(ValidateTest, SettingsFormFields) {
  const std::string field = R"(plugin config schema "tavrin" admin_form field )";
  // Adds a field for a property that has none yet and lets `set` fill its default. "host" and
  // "port" already have fields, so rows about them edit the existing field; adding it again would
  // fail as a duplicate.
  auto default_value = [](std::string key, std::function<void(google::protobuf::Value&)> set) {
    return [key, set](PluginManifest& m) { set(*AddField(m, key).mutable_default_value()); };
  };
  // A default that is present and null differs from no default at all: once set, it must match the
  // property's type like any other value. The empty braces give the enum's zero value, its only
  // one.
  auto null_value = [](google::protobuf::Value& v) { v.set_null_value({}); };
  // Defaults are compared by kind only. "port" is an integer and still accepts 1.5, because any
  // number counts as numeric. Properties of type array, or without a type, accept any default,
  // null included.
  RunCases({
      {"no key", [](PluginManifest& m) { AddField(m, ""); },
       R"(plugin config schema "tavrin" admin_form field key is required)"},
      {"duplicated", [](PluginManifest& m) { AddField(m, "host"); },
       field + R"("host" is duplicated)"},
      {"not declared", [](PluginManifest& m) { AddField(m, "password"); },
       field + R"("password" is not declared in json_schema)"},
      {"select without options",
       [](PluginManifest& m) {
         AddField(m, "note").set_control(plugin::v1::ADMIN_FORM_CONTROL_SELECT);
       },
       field + R"("note" select control requires options)"},
      {"select with dynamic options",
       [](PluginManifest& m) {
         // Dynamic options stand in for the listed ones, so a select without any listed option
         // passes.
         AdminFormField& f = AddField(m, "note");
         f.set_control(plugin::v1::ADMIN_FORM_CONTROL_SELECT);
         f.set_dynamic_options(true);
       },
       ""},
      {"multi-select on a string",
       [](PluginManifest& m) {
         // "note" declares no type, which is enough to fail the array rule. The option is supplied
         // so that the rule about missing options cannot be the one that fails.
         AdminFormField& f = AddField(m, "note");
         f.set_control(plugin::v1::ADMIN_FORM_CONTROL_MULTI_SELECT);
         f.add_options()->set_value("a");
       },
       field + R"("note" multi_select control requires an array json_schema property)"},
      {"multi-select on an array without options",
       [](PluginManifest& m) {
         // The array rule holds here, so the options rule is reached. Its message says "select"
         // for the multi-select control too.
         AddField(m, "tags").set_control(plugin::v1::ADMIN_FORM_CONTROL_MULTI_SELECT);
       },
       field + R"("tags" select control requires options)"},
      {"multi-select on an array with options",
       [](PluginManifest& m) {
         AdminFormField& f = AddField(m, "tags");
         f.set_control(plugin::v1::ADMIN_FORM_CONTROL_MULTI_SELECT);
         f.add_options()->set_value("a");
       },
       ""},
      {"integer default 1.5",
       [](PluginManifest& m) { Field(m, 1).mutable_default_value()->set_number_value(1.5); }, ""},
      {"integer default null",
       [&](PluginManifest& m) { null_value(*Field(m, 1).mutable_default_value()); },
       field + R"("port" default_value must be numeric)"},
      {"number default text", default_value("ratio", [](auto& v) { v.set_string_value("1"); }),
       field + R"("ratio" default_value must be numeric)"},
      {"string default null",
       [&](PluginManifest& m) { null_value(*Field(m, 0).mutable_default_value()); },
       field + R"("host" default_value must be string)"},
      {"boolean default null", default_value("tls", null_value),
       field + R"("tls" default_value must be boolean)"},
      {"boolean default true", default_value("tls", [](auto& v) { v.set_bool_value(true); }), ""},
      {"untyped property takes any default", default_value("note", null_value), ""},
      {"array property takes any default",
       default_value("tags", [](auto& v) { v.set_string_value("x"); }), ""},
  });
}

// Two sets of names are in play. Conditions and exclusive groups may name any property of the
// schema, so "ratio" and "tls" work without a form field. A section's field_keys must name fields
// of the form, so "tls" is refused there. Section keys may be empty or repeated.
TEST(ValidateTest, SettingsFormReferences) {
  const std::string prefix = R"(plugin config schema "tavrin" admin_form )";
  RunCases({
      {"condition without field", [](PluginManifest& m) { Field(m, 1).add_show_when(); },
       prefix + R"(field "port" show_when.field is required)"},
      {"condition on unknown name",
       [](PluginManifest& m) { Field(m, 1).add_show_when()->set_field("mode"); },
       prefix + R"(field "port" show_when references unknown field "mode")"},
      {"condition on a later field",
       [](PluginManifest& m) {
         // The first field refers forward and the second refers back to it. Both pass, so
         // references do not depend on field order and a mutual reference is not refused.
         Field(m, 0).add_show_when()->set_field("port");
         Field(m, 1).set_exclusive_group_field("host");
       },
       ""},
      {"exclusive group on unknown name",
       [](PluginManifest& m) { Field(m, 1).set_exclusive_group_field("mode"); },
       prefix + R"(field "port" exclusive_group_field references unknown field "mode")"},
      {"exclusive group on a property only",
       [](PluginManifest& m) { Field(m, 1).set_exclusive_group_field("ratio"); }, ""},
      {"field rules before references",
       [](PluginManifest& m) {
         // The first field has a bad reference and the last one is undeclared, yet the latter is
         // reported. All fields must therefore pass their own rules before any reference is
         // resolved.
         Field(m, 0).add_show_when()->set_field("mode");
         AddField(m, "mode");
       },
       prefix + R"(field "mode" is not declared in json_schema)"},
      {"section lists a property without a field",
       [](PluginManifest& m) { Form(m).mutable_sections(0)->add_field_keys("tls"); },
       prefix + R"(section "main" references unknown field "tls")"},
      {"section condition on a property",
       [](PluginManifest& m) { Form(m).mutable_sections(0)->add_show_when()->set_field("tls"); },
       ""},
      {"section condition without field",
       [](PluginManifest& m) { Form(m).add_sections()->add_show_when(); },
       prefix + R"(section "" show_when.field is required)"},
      {"section condition on unknown name",
       [](PluginManifest& m) { Form(m).add_sections()->add_show_when()->set_field("x"); },
       prefix + R"(section "" show_when references unknown field "x")"},
      {"repeated section keys are fine",
       [](PluginManifest& m) { *Form(m).add_sections() = Form(m).sections(0); }, ""},
  });
}

TEST(ValidateTest, CapabilitySettingsGroupsAreWrappedAndComeLast) {
  // Copies the valid global group into the capability and adds a field without a key, so exactly
  // one rule is broken and only in the capability's copy.
  auto broken_in_capability = [](PluginManifest& m) {
    ConfigSchema& g = *Capability(m).add_config_schema();
    g = Group(m);
    g.mutable_admin_form()->add_fields();
  };
  RunCases({
      {"capability group", broken_in_capability,
       R"(capability "tavrin" config schema: plugin config schema "tavrin" admin_form field key is required)"},
      {"global group first",
       [&](PluginManifest& m) {
         // Both groups are broken, with different errors. The message is the global one and has no
         // capability prefix.
         broken_in_capability(m);
         Form(m).add_fields()->set_key("x");
       },
       R"(plugin config schema "tavrin" admin_form field "x" is not declared in json_schema)"},
      {"capability rules before any group",
       [](PluginManifest& m) {
         // The global form has a field without a key and the descriptor has a bad batch size. The
         // batch error wins, so capabilities are checked before the global settings groups.
         Form(m).add_fields();
         Descriptor(m).set_max_batch_size(0);
       },
       R"(plugin capability "tavrin": watch sync max_batch_size must be between 1 and 100)"},
  });
}

}  // namespace
}  // namespace corvane::pluginsdk::manifest
