# Writes a C++ source that holds the bytes of a file, byte for byte.
#   cmake -DINPUT=<file> -DOUTPUT=<source> -P embed_manifest.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from manifest.json; do not edit.
#include \"cmd/corvane-tavrin-plugin/builtin_manifest.h\"

namespace corvane::tavrinplugin {
namespace {
constexpr char kDocument[] = {${bytes}};
}  // namespace

absl::string_view BuiltinManifestDocument() {
  return absl::string_view(kDocument, ${size});
}

}  // namespace corvane::tavrinplugin
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
