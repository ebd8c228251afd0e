/*
 * Checks the text and exit status of ManifestCommand without starting a process, by passing it a
 * service whose answer is fixed at construction. The cases are a filled manifest, an empty one, a
 * null service and a service that returns an error; both failures must leave the output text
 * empty.
 */
#include "pkg/pluginsdk/runtime/serve.h"

#include <string>

#include "gtest/gtest.h"

namespace corvane::pluginsdk::runtime::internal {
namespace {

using corvane::plugin::v1::Runtime;

// Answers GetManifest with a fixed manifest, or with a fixed error.
class FixedRuntime : public Runtime::Service {
 public:
  explicit FixedRuntime(plugin::v1::PluginManifest manifest, grpc::Status status = grpc::Status::OK)
      : manifest_(std::move(manifest)), status_(std::move(status)) {}
  grpc::Status GetManifest(grpc::ServerContext* context, const plugin::v1::GetManifestRequest*,
                           plugin::v1::GetManifestResponse* response) override {
    // The context belongs to no real call, so its deadline must read as the maximum time point,
    // meaning none.
    EXPECT_EQ(context->deadline(), std::chrono::system_clock::time_point::max());
    if (status_.ok()) *response->mutable_manifest() = manifest_;
    return status_;
  }

 private:
  plugin::v1::PluginManifest manifest_;
  grpc::Status status_;
};

TEST(ManifestCommandTest, PrintsIndentedJSONAndOneNewline) {
  plugin::v1::PluginManifest manifest;
  manifest.set_plugin_id("community.example");
  // Only two fields are set, so the exact text below also shows that unset fields are left out and
  // that plugin_id is printed as pluginId.
  manifest.add_supported_platforms()->set_os("linux");
  FixedRuntime runtime(manifest);
  ManifestCommandResult result = ManifestCommand(&runtime);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "{\n"
            "  \"pluginId\": \"community.example\",\n"
            "  \"supportedPlatforms\": [\n"
            "    {\n"
            "      \"os\": \"linux\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

TEST(ManifestCommandTest, AnEmptyManifestIsAnEmptyObject) {
  FixedRuntime runtime({});
  // With no field set nothing stands between the braces, yet the newline still follows.
  EXPECT_EQ(ManifestCommand(&runtime).out, "{}\n");
}

TEST(ManifestCommandTest, Failures) {
  ManifestCommandResult result = ManifestCommand(nullptr);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "runtime server is required to retrieve manifest\n");

  // The expected text holds the service's message alone, without the INTERNAL code.
  FixedRuntime failing({}, grpc::Status(grpc::StatusCode::INTERNAL, "boom"));
  result = ManifestCommand(&failing);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "failed to get manifest: boom\n");
}

}  // namespace
}  // namespace corvane::pluginsdk::runtime::internal
