// The framework's launch checks (serve_checks.h) against the real plug-in
// executable, launched as the host launches it.
#include "pkg/pluginframework/testing/serve_checks.h"
#include "gtest/gtest.h"

namespace corvane::pluginframework {
namespace {

INSTANTIATE_TEST_SUITE_P(Executables, ServeTest,
                         ::testing::Values(Executable{"TavrinPlugin", CORVANE_TAVRIN_PLUGIN}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane::pluginframework
