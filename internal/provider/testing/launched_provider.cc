/*
 * Starts the executable, connects to it and only then wraps the host, so an existing
 * LaunchedProvider has been connected once; a failed step is recorded on the running test and
 * gives nullptr.
 */
#include "internal/provider/testing/launched_provider.h"

#include "gtest/gtest.h"

namespace corvane::provider::testing {

std::unique_ptr<LaunchedProvider> LaunchedProvider::Start(
    const std::string& executable, const pluginhost::EnvironmentChanges& environment) {
  absl::StatusOr<std::unique_ptr<pluginhost::PluginHost>> host =
      pluginhost::PluginHost::Start({.executable = executable, .environment = environment});
  if (!host.ok()) {
    ADD_FAILURE() << host.status();
    return nullptr;
  }
  if (absl::Status connected = (*host)->Connect(); !connected.ok()) {
    ADD_FAILURE() << connected << "\nstderr:\n" << (*host)->process().Stderr();
    return nullptr;
  }
  return std::unique_ptr<LaunchedProvider>(new LaunchedProvider(*std::move(host)));
}

// The stub needs the channel of host_, which is declared first and so initialised first.
LaunchedProvider::LaunchedProvider(std::unique_ptr<pluginhost::PluginHost> host)
    : host_(std::move(host)), stub_(plugin::v1::DezerOzazProvider::NewStub(host_->channel())) {}

std::pair<absl::StatusOr<int>, std::string> LaunchedProvider::Stop(absl::Duration within) {
  // Shut down before reading standard error, so the text can include what the plug-in wrote while
  // stopping.
  absl::StatusOr<int> status = host_->Shutdown(within);
  return {status, host_->process().Stderr()};
}

}  // namespace corvane::provider::testing
