// corvane-tavrin-plugin: the Corvane plug-in that imports watched movies and
// episodes from Tavrin's PostgreSQL database. Started by the host with no
// arguments; "corvane-tavrin-plugin manifest" prints the manifest and
// "corvane-tavrin-plugin --version" the version.
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "cmd/corvane-tavrin-plugin/builtin_manifest.h"
#include "cmd/corvane-tavrin-plugin/runtime_server.h"
#include "internal/provider/provider.h"
#include "pkg/pluginsdk/manifest/manifest.h"
#include "pkg/pluginsdk/runtime/serve.h"

namespace {

constexpr char kVersion[] = CORVANE_VERSION;

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("corvane-tavrin-plugin %s\n", kVersion);
    return 0;
  }
  // Few allocator arenas: rows that a listing read ahead on one request
  // thread and dropped later are then given back to the system, rather than
  // staying resident in an arena per thread that served a call.
  mallopt(M_ARENA_MAX, 2);
  namespace v1 = corvane::plugin::v1;
  absl::StatusOr<v1::PluginManifest> loaded = corvane::pluginsdk::manifest::LoadWithChecksum(
      corvane::tavrinplugin::BuiltinManifestDocument(), kVersion);
  if (!loaded.ok()) {
    // A built-in manifest that does not load is a broken build.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(loaded.status().message().size()),
                 loaded.status().message().data());
    return 2;
  }
  loaded->clear_supported_platforms();
  v1::SupportedPlatform* platform = loaded->add_supported_platforms();
  platform->set_os("linux");
  platform->set_arch("amd64");

  corvane::tavrinplugin::runtimeServer runtime(
      std::make_shared<const v1::PluginManifest>(*std::move(loaded)));
  corvane::provider::Server provider;
  return corvane::pluginsdk::runtime::Serve(
      {.Servers = {.Runtime = &runtime, .DezerOzazProvider = &provider}}, argc, argv);
}
