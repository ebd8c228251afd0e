// Test support: the plug-in executable, launched and connected the way the
// host does it, as a ProviderEndpoint. Not thread-safe; one test owns it.
#ifndef CORVANE_INTERNAL_PROVIDER_TESTING_LAUNCHED_PROVIDER_H_
#define CORVANE_INTERNAL_PROVIDER_TESTING_LAUNCHED_PROVIDER_H_

#include <memory>
#include <string>
#include <utility>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "internal/provider/testing/provider_test_server.h"
#include "pkg/pluginhost/host.h"

namespace corvane::provider::testing {

class LaunchedProvider : public ProviderEndpoint {
 public:
  // Starts `executable` with `environment` added to the launch environment;
  // nullptr, and a test failure naming the cause, when it does not start or
  // connect.
  static std::unique_ptr<LaunchedProvider> Start(
      const std::string& executable, const pluginhost::EnvironmentChanges& environment = {});

  plugin::v1::DezerOzazProvider::Stub& stub() override { return *stub_; }

  // Stops the plug-in through its controller; gives its exit status (an error
  // when it is still running after `within`) and what it wrote to standard
  // error.
  std::pair<absl::StatusOr<int>, std::string> Stop(
      absl::Duration within = pluginhost::PluginHost::kShutdownWait);

 private:
  explicit LaunchedProvider(std::unique_ptr<pluginhost::PluginHost> host);

  std::unique_ptr<pluginhost::PluginHost> host_;
  std::unique_ptr<plugin::v1::DezerOzazProvider::Stub> stub_;
};

}  // namespace corvane::provider::testing

#endif  // CORVANE_INTERNAL_PROVIDER_TESTING_LAUNCHED_PROVIDER_H_
