#include "pkg/pluginframework/serve.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace corvane::pluginframework {
namespace {

constexpr absl::string_view kNotAPluginMessage =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

std::string ProcessGetenv(absl::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

void WriteAll(int fd, absl::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Serve(const ServeConfig& config) {
  const Getenv& getenv = config.getenv ? config.getenv : Getenv(ProcessGetenv);
  if (config.handshake.magic_cookie_key.empty() ||
      getenv(config.handshake.magic_cookie_key) !=
          config.handshake.magic_cookie_value) {
    WriteAll(STDERR_FILENO, kNotAPluginMessage);
    std::exit(1);
  }
  // The transport is being built; until then serving ends at once.
}

}  // namespace corvane::pluginframework
