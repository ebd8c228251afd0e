// The manifest decoder and its rules take any text. Decoding must fail
// cleanly or give a manifest that validation can judge and that the
// indented encoding writes out as a document decoding to the same manifest.
#include <cstddef>
#include <cstdint>
#include <string>

#include <google/protobuf/util/message_differencer.h>

#include "absl/strings/string_view.h"
#include "corvane/plugin/v1/common.pb.h"
#include "fuzz/check.h"
#include "pkg/pluginsdk/manifest/json.h"
#include "pkg/pluginsdk/manifest/validate.h"

namespace manifest = corvane::pluginsdk::manifest;
using corvane::fuzz::Fail;
using corvane::plugin::v1::PluginManifest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  absl::string_view document(reinterpret_cast<const char*>(data), size);
  absl::StatusOr<PluginManifest> decoded = manifest::decode(document);
  if (!decoded.ok()) return 0;
  manifest::Validate(&*decoded).IgnoreError();

  absl::StatusOr<std::string> encoded = manifest::EncodeIndented(*decoded);
  if (!encoded.ok()) Fail("a decoded manifest does not encode", encoded.status().message());
  absl::StatusOr<PluginManifest> reread = manifest::decode(*encoded);
  if (!reread.ok()) Fail("an encoded manifest does not decode", reread.status().message());
  if (!google::protobuf::util::MessageDifferencer::Equals(*decoded, *reread)) {
    Fail("a manifest changed on the way round", *encoded);
  }
  return 0;
}
