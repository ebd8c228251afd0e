// The launch environment that the host gives the plug-in: the protocol
// versions it speaks, the multiplexing switch and where the socket goes and
// to which group. Reading it must never crash, and must settle on a version
// that the plug-in offers and a socket directory that is not empty.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "fuzz/check.h"
#include "pkg/launch/environment.h"
#include "pkg/launch/negotiation.h"
#include "pkg/pluginframework/unix_listener.h"

namespace framework = corvane::pluginframework;
using corvane::fuzz::Fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<int> offered(input.ConsumeIntegralInRange<size_t>(1, 4));
  for (int& version : offered) {
    version = input.ConsumeBool() ? input.ConsumeIntegralInRange<int>(0, 9)
                                  : input.ConsumeIntegral<int>();
  }
  const std::string versions = input.ConsumeRandomLengthString(64);
  const std::string multiplex = input.ConsumeRandomLengthString(8);
  const std::string socket_dir = input.ConsumeRandomLengthString(32);
  const std::string tmpdir = input.ConsumeRandomLengthString(32);
  const std::string group = input.ConsumeRandomLengthString(32);

  corvane::launch::VersionChoice choice = corvane::launch::NegotiateVersion(versions, offered);
  if (std::find(offered.begin(), offered.end(), choice.version) == offered.end()) {
    Fail("chose a version that is not offered", absl::StrCat(choice.version));
  }
  for (const std::string& piece : choice.invalid_pieces) {
    if (!absl::StrContains(versions, piece)) Fail("reported a piece the host did not send", piece);
  }
  corvane::launch::MultiplexingRequested(multiplex);

  framework::SocketSettings settings =
      framework::SocketSettings::FromEnvironment([&](absl::string_view name) {
        if (name == "PLUGIN_UNIX_SOCKET_DIR") return socket_dir;
        if (name == "TMPDIR") return tmpdir;
        if (name == "PLUGIN_UNIX_SOCKET_GROUP") return group;
        return std::string();
      });
  if (settings.directory.empty()) Fail("empty socket directory");
  if (!settings.group.empty()) {
    framework::internal::LookupGroup(settings.group).status().IgnoreError();
  }
  return 0;
}
