/*
 * Runs a plug-in process in one of two modes chosen by its first argument: print the manifest and
 * return, or hand the capability servers to the plug-in framework. Both modes run Ready first when
 * one is given, and its failure goes through ManifestNotLoaded for status 2, where later manifest
 * errors give 1. ManifestCommand only builds text and a status and leaves the writing to Serve, so
 * tests can call it directly.
 */
#include "pkg/pluginsdk/runtime/serve.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <grpcpp/server_context.h>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "pkg/errors/grpc_status.h"
#include "pkg/launch/environment.h"
#include "pkg/pluginsdk/manifest/json.h"
#include "pkg/pluginsdk/runtime/grpc_plugin.h"
#include "pkg/posix/fd_io.h"

namespace corvane::pluginsdk::runtime {
namespace internal {

ManifestCommandResult ManifestCommand(corvane::plugin::v1::Runtime::Service* runtime) {
  if (runtime == nullptr) {
    return {1, "", "runtime server is required to retrieve manifest\n"};
  }
  // A direct call, not over gRPC: the context is never cancelled and has no
  // deadline.
  grpc::ServerContext context;
  corvane::plugin::v1::GetManifestRequest request;
  corvane::plugin::v1::GetManifestResponse response;
  grpc::Status status = runtime->GetManifest(&context, &request, &response);
  if (const absl::Status error = errors::FromGrpcStatus(status); !error.ok()) {
    return {1, "", absl::StrCat("failed to get manifest: ", error.message(), "\n")};
  }
  absl::StatusOr<std::string> json = manifest::EncodeIndented(response.manifest());
  if (!json.ok()) {
    return {1, "", absl::StrCat("failed to encode manifest: ", json.status().message(), "\n")};
  }
  return {0, absl::StrCat(*json, "\n"), ""};
}

}  // namespace internal

int ManifestNotLoaded(const absl::Status& error) {
  (void)posix::WriteAll(STDERR_FILENO, absl::StrCat(error.message(), "\n"));
  return kManifestNotLoadedStatus;
}

int Serve(ServeOptions options, int argc, const char* const* argv) {
  // An exact match: "manifests" or "--manifest" goes on to serving.
  if (argc > 1 && std::strcmp(argv[1], "manifest") == 0) {
    if (options.Ready) {
      if (absl::Status ready = options.Ready(); !ready.ok()) return ManifestNotLoaded(ready);
    }
    internal::ManifestCommandResult result = internal::ManifestCommand(options.Servers.Runtime);
    std::fwrite(result.out.data(), 1, result.out.size(), stdout);
    // A manifest that did not reach standard output is not a success.
    if (std::fflush(stdout) != 0 && result.exit_status == 0) {
      result.exit_status = 1;
      result.err = absl::StrCat("failed to write manifest: ", std::strerror(errno), "\n");
    }
    std::fwrite(result.err.data(), 1, result.err.size(), stderr);
    return result.exit_status;
  }

  pluginframework::ServeConfig config;
  config.handshake.protocol_version = kProtocolVersion;
  config.handshake.magic_cookie_key = launch::kCookieKey;
  config.handshake.magic_cookie_value = launch::kCookieValue;
  config.plugins = options.Plugins;
  // A caller's own set replaces the default entry entirely; Servers is then not registered here.
  if (config.plugins.empty()) {
    config.plugins.emplace("corvane", std::make_shared<GRPCPlugin>(options.Servers));
  }
  config.logger = options.Logger;
  if (options.Ready) {
    // Ready is captured by reference, which holds because options is this function's own copy and
    // outlives the framework's Serve call below. The hook gives 0 to go on, or 2 once the error is
    // on standard error.
    config.before_handshake = [&ready = options.Ready] {
      const absl::Status status = ready();
      return status.ok() ? 0 : ManifestNotLoaded(status);
    };
  }
  return pluginframework::Serve(config);
}

}  // namespace corvane::pluginsdk::runtime
