/*
 * Checks the manifest's JSON reading and writing: what decode accepts and what becomes of it, what
 * it refuses and with which message, and the exact text that EncodeIndented produces. Reindent is
 * also tested on its own, on small inputs that show how it treats quotes and escapes. The refusal
 * and Reindent tests loop over tables, so a new case there is a new row.
 */
#include "pkg/pluginsdk/manifest/json.h"

#include <string>

#include <nlohmann/json.hpp>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace corvane::pluginsdk::manifest {
namespace {

using corvane::plugin::v1::PluginManifest;
using testing::HasSubstr;
using testing::StartsWith;

// One document gathers the lenient cases: both spellings of names, an unknown member with nested
// content, unknown enum names, an enum given as a number, a number given as text, and null for
// ordinary, Value and message fields.
TEST(DecodeTest, AcceptsBothNamesAndIgnoresWhatItDoesNotKnow) {
  absl::StatusOr<PluginManifest> m = decode(R"json({
    "pluginId": "p",
    "corvane_api_version": "v1",
    "futureField": {"nested": [1, {"x": null}]},
    "capabilities": [{
      "type": "watch_sync_provider.v1",
      "watchSyncProvider": {
        "auth_methods": ["WATCH_SYNC_AUTH_METHOD_NEW", "WATCH_SYNC_AUTH_METHOD_API_KEY", 9],
        "max_batch_size": "100",
        "import_watched": true,
        "export_watched": null
      }
    }],
    "global_config_schema": [{
      "admin_form": {"fields": [{"control": "ADMIN_FORM_CONTROL_SLIDER", "default_value": null}]}
    }],
    "metadata": {"a": [true, 1.5, "s", null, {}]},
    "presentation": null
  })json");
  // ASSERT, because the lines below dereference m, which holds no manifest after an error.
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_EQ(m->plugin_id(), "p");
  EXPECT_EQ(m->corvane_api_version(), "v1");
  const auto& d = m->capabilities(0).watch_sync_provider();
  // The unknown name is dropped from the list; the number stays.
  ASSERT_EQ(d.auth_methods_size(), 2);
  EXPECT_EQ(d.auth_methods(0), plugin::v1::WATCH_SYNC_AUTH_METHOD_API_KEY);
  EXPECT_EQ(d.auth_methods(1), 9);
  EXPECT_EQ(d.max_batch_size(), 100);
  EXPECT_TRUE(d.import_watched());
  const auto& field = m->global_config_schema(0).admin_form().fields(0);
  EXPECT_EQ(field.control(), plugin::v1::ADMIN_FORM_CONTROL_UNSPECIFIED);
  // For a google.protobuf.Value, null is a value in its own right, so the field is present; for
  // the message field `presentation` below it means absent.
  EXPECT_TRUE(field.has_default_value());
  EXPECT_EQ(field.default_value().kind_case(), google::protobuf::Value::kNullValue);
  // Null and {} count as elements inside a Struct's list, unlike in a repeated message field,
  // where null is refused.
  EXPECT_EQ(m->metadata().fields().at("a").list_value().values_size(), 5);
  EXPECT_FALSE(m->has_presentation());
}

// The messages come from three places. Wrong kinds and doubly named fields are caught by
// StrictChecker, malformed text by nlohmann's parser, and the fraction and the duplicate Struct
// key by protobuf, after the strict pass has let them through.
TEST(DecodeTest, RefusesWhatTheMappingDoesNotAllow) {
  const struct {
    const char* name;
    const char* json;
    const char* want;  // part of the message after "decode plugin manifest: "
  } cases[] = {
      {"field under both names", R"({"plugin_id":"a","pluginId":"b"})",
       R"(field "plugin_id" is named twice (as "plugin_id" and "pluginId"))"},
      {"field under one name twice", R"({"capabilities":[{"id":"a","id":"a"}]})",
       R"(capabilities[0]: field "id" is named twice)"},
      {"nested field named twice",
       R"({"capabilities":[{"watch_sync_provider":{"maxBatchSize":1,"max_batch_size":2}}]})",
       R"(capabilities[0].watch_sync_provider: field "max_batch_size" is named twice)"},
      {"boolean written as text", R"({"global_config_schema":[{"required":"true"}]})",
       "global_config_schema[0].required: expected a boolean, got a string"},
      {"number for a string", R"({"plugin_id":1})", "plugin_id: expected a string, got a number"},
      {"object for a list", R"({"capabilities":{}})",
       "capabilities: expected an array, got an object"},
      {"text for a list", R"({"capabilities":[{"subscriptions":"x"}]})",
       "capabilities[0].subscriptions: expected an array, got a string"},
      {"null in a list", R"({"capabilities":[null]})",
       "capabilities[0]: expected a value other than null, got null"},
      {"text for a message", R"({"presentation":"x"})",
       "presentation: expected an object, got a string"},
      {"list for a Struct", R"({"metadata":[]})", "metadata: expected an object, got an array"},
      {"boolean for an enum",
       R"({"capabilities":[{"watch_sync_provider":{"auth_methods":[true]}}]})",
       "capabilities[0].watch_sync_provider.auth_methods[0]: expected an enum name or number"},
      {"boolean for a number",
       R"({"capabilities":[{"watch_sync_provider":{"max_batch_size":true}}]})",
       "max_batch_size: expected a number, got a boolean"},
      {"fraction for an int32",
       R"({"capabilities":[{"watch_sync_provider":{"max_batch_size":1.5}}]})",
       "max_batch_size): invalid value 1.5"},
      {"top level not an object", "[]", "manifest: expected an object, got an array"},
      {"trailing comma", R"({"plugin_id":"a",})", "syntax error"},
      {"two documents", R"({} {})", "syntax error"},
      {"empty text", "", "syntax error"},
      {"invalid UTF-8", "{\"plugin_id\":\"\xff\"}", "syntax error"},
      {"duplicate Struct key", R"({"metadata":{"a":1,"a":2}})", "Repeated map key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<PluginManifest> m = decode(c.json);
    // Ends the test at the first document that is wrongly accepted, as there is no message to
    // examine; a failed EXPECT below still lets the remaining rows run.
    ASSERT_FALSE(m.ok());
    EXPECT_THAT(std::string(m.status().message()), StartsWith("decode plugin manifest: "));
    EXPECT_THAT(std::string(m.status().message()), HasSubstr(c.want));
  }
}

// StrictChecker keeps its frames in a vector and sets no depth limit, so the refusal comes from
// protobuf's parser.
TEST(DecodeTest, KeepsProtobufsNestingLimit) {
  std::string deep = R"({"metadata":)";
  for (int i = 0; i < 200; ++i) deep += R"({"a":)";
  // 200 braces close the loop's objects and one more the outermost.
  deep += "1" + std::string(201, '}');
  absl::StatusOr<PluginManifest> m = decode(deep);
  ASSERT_FALSE(m.ok());
  EXPECT_THAT(std::string(m.status().message()), HasSubstr("too deep"));
}

// In the second row, the value that ends in two backslashes closes at the next quote; a scanner
// that took that quote as escaped would miss the layout after it.
TEST(ReindentTest, DoublesIndentationOutsideStringsOnly) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"{\n \"a\": [\n  1\n ]\n}", "{\n  \"a\": [\n    1\n  ]\n}"},
      // Escaped quotes and "\n" escapes inside strings are text, not layout.
      {"{\n \"k\\\"\\n \": \"v\\\\\",\n \"x\": \" \\\" \\n  \"\n}",
       "{\n  \"k\\\"\\n \": \"v\\\\\",\n  \"x\": \" \\\" \\n  \"\n}"},
      {"{}", "{}"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::Reindent(c.in, 2), c.want) << c.in;
  }
}

TEST(EncodeIndentedTest, WritesJSONNamesEnumNamesAndPlainStructs) {
  PluginManifest m;
  // The line feed is printed as an escape, so the two spaces after it are string content that
  // Reindent must not double.
  m.set_plugin_id("p \"q\"\n  r<b>");
  m.set_corvane_api_version("v1");
  auto* d = m.add_capabilities()->mutable_watch_sync_provider();
  d->add_auth_methods(plugin::v1::WATCH_SYNC_AUTH_METHOD_API_KEY);
  d->set_max_batch_size(100);
  (*m.mutable_metadata()->mutable_fields())["k"].set_bool_value(true);
  absl::StatusOr<std::string> text = EncodeIndented(m);
  ASSERT_TRUE(text.ok()) << text.status();
  EXPECT_EQ(*text,
            "{\n"
            "  \"pluginId\": \"p \\\"q\\\"\\n  r\\u003cb\\u003e\",\n"
            "  \"corvaneApiVersion\": \"v1\",\n"
            "  \"capabilities\": [\n"
            "    {\n"
            "      \"watchSyncProvider\": {\n"
            "        \"authMethods\": [\n"
            "          \"WATCH_SYNC_AUTH_METHOD_API_KEY\"\n"
            "        ],\n"
            "        \"maxBatchSize\": 100\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"metadata\": {\n"
            "    \"k\": true\n"
            "  }\n"
            "}");
  absl::StatusOr<PluginManifest> back = decode(*text);
  ASSERT_TRUE(back.ok()) << back.status();
  // Comparing bytes works here because metadata has a single key; with several, the order of the
  // serialized map entries would not be fixed.
  EXPECT_EQ(back->SerializeAsString(), m.SerializeAsString());
}

}  // namespace
}  // namespace corvane::pluginsdk::manifest
