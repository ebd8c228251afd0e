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

// The processor this executable was built for, by the names Debian and
// container platforms give it: a host that picks plug-ins by platform reads
// it from the manifest.
#if defined(__x86_64__)
constexpr char kArch[] = "amd64";
#elif defined(__aarch64__)
constexpr char kArch[] = "arm64";
#else
#error "no platform name for this processor"
#endif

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
  namespace sdk = corvane::pluginsdk;
  // Hashing the executable file is most of the start: it runs from here, on
  // a thread of its own, while the framework sets up the socket, TLS and the
  // server, and the handshake line (or the printed manifest) waits for it.
  absl::StatusOr<std::unique_ptr<sdk::manifest::ManifestLoad>> load =
      sdk::manifest::ManifestLoad::Start(corvane::tavrinplugin::BuiltinManifestDocument(),
                                         kVersion);
  // A built-in manifest that does not load is a broken build.
  if (!load.ok()) return sdk::runtime::ManifestNotLoaded(load.status());

  corvane::tavrinplugin::runtimeServer runtime;
  const auto loaded = [&load, &runtime]() -> absl::Status {
    absl::StatusOr<v1::PluginManifest> manifest = (*load)->Finish();
    if (!manifest.ok()) return manifest.status();
    manifest->clear_supported_platforms();
    v1::SupportedPlatform* platform = manifest->add_supported_platforms();
    platform->set_os("linux");
    platform->set_arch(kArch);
    runtime.SetManifest(std::make_shared<const v1::PluginManifest>(*std::move(manifest)));
    return absl::OkStatus();
  };
  corvane::provider::Server provider;
  return sdk::runtime::Serve(
      {.Servers = {.Runtime = &runtime, .DezerOzazProvider = &provider}, .Ready = loaded}, argc,
      argv);
}
