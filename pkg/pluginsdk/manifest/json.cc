/*
 * Turns JSON text into a PluginManifest in two passes and prints one back. decode first streams
 * the text through StrictChecker, which builds no message but keeps a stack with one frame per
 * open object or array and compares each value with the descriptor its frame points to. Only text
 * that passes goes on to protobuf's parser, which fills the message and applies its own checks on
 * number ranges, well-known types and depth. EncodeIndented lets protobuf print and then widens
 * the indentation with Reindent.
 */
#include "pkg/pluginsdk/manifest/json.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "pkg/errors/errors.h"
#include "pkg/pluginsdk/manifest/parser_error.h"

namespace corvane::pluginsdk::manifest {
namespace {

using corvane::plugin::v1::PluginManifest;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The one place where protobuf's JSON status becomes ours; both use the
// canonical status codes.
absl::Status FromProtobufStatus(const google::protobuf::util::Status& status) {
  if (status.ok()) return absl::OkStatus();
  return absl::Status(static_cast<absl::StatusCode>(status.code()), std::string(status.message()));
}

enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray };

absl::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "a boolean";
    case Kind::kNumber:
      return "a number";
    case Kind::kString:
      return "a string";
    case Kind::kObject:
      return "an object";
    case Kind::kArray:
      return "an array";
  }
  return "a value";
}

bool IsWellKnown(const Descriptor& type) {
  return absl::StartsWith(type.full_name(), "google.protobuf.");
}

// Walks the JSON text as an nlohmann SAX consumer, following the message
// type alongside, and stops at the first value that protobuf's parser would
// take although the JSON mapping does not allow it.
class StrictChecker {
 public:
  explicit StrictChecker(const Descriptor& root) : root_(root) {}

  const absl::Status& status() const { return status_; }

  // Each callback returns whether parsing goes on: false makes sax_parse stop at that event, with
  // the reason already in status_.
  bool null() { return Value(Kind::kNull); }
  bool boolean(bool) { return Value(Kind::kBool); }
  bool number_integer(int64_t) { return Value(Kind::kNumber); }
  bool number_unsigned(uint64_t) { return Value(Kind::kNumber); }
  bool number_float(double, const std::string&) { return Value(Kind::kNumber); }
  bool string(std::string&) { return Value(Kind::kString); }
  bool binary(nlohmann::json::binary_t&) { return Value(Kind::kString); }
  bool start_object(std::size_t) { return Value(Kind::kObject); }
  bool start_array(std::size_t) { return Value(Kind::kArray); }
  // Closing needs no check, only a matching pop: each start_object or start_array that returned
  // true has pushed exactly one frame.
  bool end_object() { return Pop(); }
  bool end_array() { return Pop(); }
  bool key(std::string& name);
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return Fail(
        errors::New(internal::ParserErrorText(e.what()), absl::StatusCode::kInvalidArgument));
  }

 private:
  // An open object or array, and what its members or elements must be.
  struct Frame {
    enum Type { kMessage, kList, kMap, kOpaque } type;
    std::string path;
    const Descriptor* message = nullptr;     // kMessage
    const FieldDescriptor* field = nullptr;  // kList, kMap: the field itself
    // kMessage: the field that the last key named (null: no such field),
    // and the name under which each field was first given.
    const FieldDescriptor* pending = nullptr;
    // Belongs to this one object, so two elements of a list may each name `id`, while one object
    // may not do so twice.
    std::map<int, std::string> named;
    std::string member;  // the last key, for paths
    int next_index = 0;  // kList
  };

  bool Value(Kind kind);
  bool CheckField(const FieldDescriptor& field, bool element, Kind kind, std::string path);
  bool Push(Frame frame) {
    stack_.push_back(std::move(frame));
    return true;
  }
  bool Pop() {
    stack_.pop_back();
    return true;
  }
  // The first failure is the one reported. Returning false lets callers hand the result straight
  // back to the parser.
  bool Fail(absl::Status status) {
    if (status_.ok()) status_ = std::move(status);
    return false;
  }
  bool WrongKind(absl::string_view path, absl::string_view expected, Kind got) {
    return Fail(errors::New(absl::StrCat(path, ": expected ", expected, ", got ", KindName(got)),
                            absl::StatusCode::kInvalidArgument));
  }

  const Descriptor& root_;
  std::vector<Frame> stack_;
  absl::Status status_;
};

// The parser reports a key before its value, so the `pending` set here is what the next Value call
// checks against. In map and opaque frames only the name is kept; repeated keys there pass this
// check.
bool StrictChecker::key(std::string& name) {
  Frame& top = stack_.back();
  top.member = name;
  if (top.type != Frame::kMessage) return true;
  // Cleared first, or an unknown key would have its value checked against the field named before
  // it.
  top.pending = nullptr;
  for (int i = 0; i < top.message->field_count(); ++i) {
    const FieldDescriptor* f = top.message->field(i);
    if (name == f->name() || name == f->json_name()) {
      top.pending = f;
      break;
    }
  }
  if (top.pending == nullptr) return true;
  // Keyed by field number so that both spellings meet in one entry: after plugin_id, pluginId
  // finds it taken. emplace leaves the old entry alone, so it->second is still the first spelling.
  auto [it, first] = top.named.emplace(top.pending->number(), name);
  if (first) return true;
  std::string where = top.path.empty() ? "" : absl::StrCat(top.path, ": ");
  return Fail(errors::New(
      absl::StrCat(where, "field ", errors::Quote(top.pending->name()), " is named twice (as ",
                   errors::Quote(it->second), " and ", errors::Quote(name), ")"),
      absl::StatusCode::kInvalidArgument));
}

// Finds from the innermost frame what the value has to be, and works out its path for errors. An
// object or array that is accepted leaves a new frame on the stack.
bool StrictChecker::Value(Kind kind) {
  const bool container = kind == Kind::kObject || kind == Kind::kArray;
  if (stack_.empty()) {
    if (kind != Kind::kObject) return WrongKind("manifest", "an object", kind);
    return Push({.type = Frame::kMessage, .message = &root_});
  }
  // Push may reallocate the stack and invalidate this reference, so the path and the descriptor
  // are read from it before any push.
  Frame& top = stack_.back();
  auto child = [&top](absl::string_view suffix) {
    return top.path.empty() ? std::string(suffix) : absl::StrCat(top.path, ".", suffix);
  };
  switch (top.type) {
    case Frame::kOpaque:
      return container ? Push({.type = Frame::kOpaque}) : true;
    case Frame::kMessage: {
      const FieldDescriptor* field = top.pending;
      // Uses the declared name even if the text has the JSON one: watchSyncProvider shows up as
      // watch_sync_provider.
      std::string path = child(field ? field->name() : top.member);
      if (field == nullptr) {
        return container ? Push({.type = Frame::kOpaque, .path = path}) : true;
      }
      return CheckField(*field, /*element=*/false, kind, std::move(path));
    }
    case Frame::kList: {
      // Counts each element from zero: the second entry of capabilities gets the path
      // capabilities[1].
      std::string path = absl::StrCat(top.path, "[", top.next_index++, "]");
      return CheckField(*top.field, /*element=*/true, kind, std::move(path));
    }
    case Frame::kMap: {
      std::string path = absl::StrCat(top.path, "[", errors::Quote(top.member), "]");
      return CheckField(*top.field->message_type()->map_value(), /*element=*/true, kind,
                        std::move(path));
    }
  }
  return true;
}

// `element` is set for an element of a repeated field or a map value, where
// null stands for nothing and is refused (except as a Value).
bool StrictChecker::CheckField(const FieldDescriptor& field, bool element, Kind kind,
                               std::string path) {
  const Descriptor* message = field.message_type();
  const bool is_value = message != nullptr && message->full_name() == "google.protobuf.Value";
  // Null is taken for a field of any type, lists and maps included, so this comes before the
  // container checks. An element may be null only if it is a Value.
  if (kind == Kind::kNull) {
    if (!element || is_value) return true;
    return WrongKind(path, "a value other than null", kind);
  }
  // Map fields also report is_repeated, so they must be caught first or an array would be
  // expected. `element` keeps an element of a list from being taken for the list itself: both
  // arrive with the same repeated field's descriptor.
  if (!element && field.is_map()) {
    if (kind != Kind::kObject) return WrongKind(path, "an object", kind);
    return Push({.type = Frame::kMap, .path = std::move(path), .field = &field});
  }
  if (!element && field.is_repeated()) {
    if (kind != Kind::kArray) return WrongKind(path, "an array", kind);
    return Push({.type = Frame::kList, .path = std::move(path), .field = &field});
  }
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      return kind == Kind::kString || WrongKind(path, "a string", kind);
    case FieldDescriptor::CPPTYPE_BOOL:
      return kind == Kind::kBool || WrongKind(path, "a boolean", kind);
    case FieldDescriptor::CPPTYPE_ENUM:
      return kind == Kind::kString || kind == Kind::kNumber ||
             WrongKind(path, "an enum name or number", kind);
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
    default:  // numbers; the mapping also takes them written as strings
      // "100" and 1.5 both pass for an int32 here; protobuf's parser takes the first and refuses
      // the second.
      return kind == Kind::kNumber || kind == Kind::kString || WrongKind(path, "a number", kind);
  }
  if (!IsWellKnown(*message)) {
    if (kind != Kind::kObject) return WrongKind(path, "an object", kind);
    return Push({.type = Frame::kMessage, .path = std::move(path), .message = message});
  }
  // Well-known types have JSON forms of their own, which protobuf checks;
  // only the container kinds of Struct and ListValue are checked here.
  if (message->full_name() == "google.protobuf.Struct" && kind != Kind::kObject) {
    return WrongKind(path, "an object", kind);
  }
  if (message->full_name() == "google.protobuf.ListValue" && kind != Kind::kArray) {
    return WrongKind(path, "an array", kind);
  }
  // Nothing inside is checked, but the frame is still needed: without it the closing event would
  // pop the parent's frame.
  return kind == Kind::kObject || kind == Kind::kArray
             ? Push({.type = Frame::kOpaque, .path = std::move(path)})
             : true;
}

}  // namespace

namespace internal {

absl::Status CheckStrictJSON(absl::string_view json, const Descriptor& type) {
  StrictChecker checker(type);
  try {
    nlohmann::json::sax_parse(json.begin(), json.end(), &checker);
  } catch (const nlohmann::json::exception& e) {
    return errors::New(ParserErrorText(e.what()), absl::StatusCode::kInvalidArgument);
  }
  return checker.status();
}

// One pass that tracks whether it is inside a string. After each line feed outside one, it
// swallows the run of spaces and writes `width` for each: with width 2, three spaces become six.
std::string Reindent(absl::string_view json, int width) {
  std::string out;
  out.reserve(json.size() * 2);
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    out += c;
    if (in_string) {
      // A backslash covers just the next character, so after two backslashes in a row a quote ends
      // the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '\n') {
      size_t depth = 0;
      while (i + 1 < json.size() && json[i + 1] == ' ') {
        ++depth;
        ++i;
      }
      out.append(depth * width, ' ');
    }
  }
  return out;
}

}  // namespace internal

absl::StatusOr<PluginManifest> decode(absl::string_view document) {
  PluginManifest manifest;
  absl::Status status = internal::CheckStrictJSON(document, *PluginManifest::descriptor());
  if (status.ok()) {
    google::protobuf::util::JsonParseOptions options;
    // Without this, the unknown members and enum names that the strict pass let through would fail
    // here.
    options.ignore_unknown_fields = true;
    status = FromProtobufStatus(google::protobuf::util::JsonStringToMessage(
        google::protobuf::StringPiece(document.data(), document.size()), &manifest, options));
  }
  if (!status.ok()) return errors::Wrap(status, "decode plugin manifest");
  return manifest;
}

absl::StatusOr<std::string> EncodeIndented(const PluginManifest& manifest) {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = true;
  std::string text;
  absl::Status status =
      FromProtobufStatus(google::protobuf::util::MessageToJsonString(manifest, &text, options));
  if (!status.ok()) return status;
  // protobuf's printer ends with a line feed and indents by one space.
  // Re-indenting its text keeps its escapes (<, >, U+2028 and DEL as \uXXXX),
  // which a re-print through nlohmann's dump(2) would write raw.
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return internal::Reindent(text, 2);
}

}  // namespace corvane::pluginsdk::manifest
