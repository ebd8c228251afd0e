// A minimal plug-in for the framework's integration tests: serves the
// Runtime service through Serve, as a real plug-in would.
//
// GetManifest answers plugin id "test-plugin". Configure writes the text
// value of each entry keyed "stdout" or "stderr" to that standard stream, so
// tests can watch the relay; an entry keyed "hang" makes the call never
// return, whatever its cancellation (a handler stuck in a library). With
// TEST_PLUGIN_REGISTER_ERROR set, the plug-in
// fails to register with that text; with TEST_PLUGIN_NOT_READY set, its
// start-up fails just before the handshake line, writing that text to
// standard error and ending with status 2.
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "absl/time/clock.h"
#include "corvane/plugin/v1/common.grpc.pb.h"
#include "pkg/errors/errors.h"
#include "pkg/launch/environment.h"
#include "pkg/pluginframework/serve.h"
#include "pkg/posix/fd_io.h"

namespace corvane::pluginframework {
namespace {

using corvane::plugin::v1::Runtime;

class TestRuntime final : public Runtime::Service {
 public:
  grpc::Status GetManifest(grpc::ServerContext*, const plugin::v1::GetManifestRequest*,
                           plugin::v1::GetManifestResponse* response) override {
    response->mutable_manifest()->set_plugin_id("test-plugin");
    return grpc::Status::OK;
  }

  grpc::Status Configure(grpc::ServerContext*, const plugin::v1::ConfigureRequest* request,
                         plugin::v1::ConfigureResponse*) override {
    for (const plugin::v1::ConfigEntry& entry : request->config()) {
      if (entry.key() == "hang") {
        for (;;) absl::SleepFor(absl::Hours(1));
      }
      const int fd = entry.key() == "stdout"   ? STDOUT_FILENO
                     : entry.key() == "stderr" ? STDERR_FILENO
                                               : -1;
      const auto& fields = entry.value().fields();
      auto text = fields.find("text");
      if (fd < 0 || text == fields.end()) continue;
      const std::string& data = text->second.string_value();
      if (::write(fd, data.data(), data.size()) < 0) {
        return grpc::Status(grpc::StatusCode::INTERNAL, "write failed");
      }
    }
    return grpc::Status::OK;
  }
};

class TestPlugin final : public GRPCPlugin {
 public:
  absl::Status GRPCServer(GRPCBroker&, grpc::ServerBuilder& server) override {
    if (const char* error = std::getenv("TEST_PLUGIN_REGISTER_ERROR")) {
      return errors::New(error);
    }
    server.RegisterService(&runtime_);
    return absl::OkStatus();
  }

 private:
  TestRuntime runtime_;
};

}  // namespace
}  // namespace corvane::pluginframework

int main() {
  using namespace corvane::pluginframework;
  ServeConfig config;
  config.handshake = {.protocol_version = 1,
                      .magic_cookie_key = corvane::launch::kCookieKey,
                      .magic_cookie_value = corvane::launch::kCookieValue};
  config.plugins = {{"corvane", std::make_shared<TestPlugin>()}};
  if (const char* why = std::getenv("TEST_PLUGIN_NOT_READY")) {
    config.before_handshake = [why] {
      (void)corvane::posix::WriteAll(STDERR_FILENO, why);
      return 2;
    };
  }
  return Serve(config);
}
