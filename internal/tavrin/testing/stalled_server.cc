/*
 * Completes a password login and then leaves the client waiting: LetIn returns, and FakeServer's
 * keep-open mode holds the idle connection.
 */
#include "internal/tavrin/testing/stalled_server.h"

#include <sys/socket.h>

#include <optional>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"

namespace corvane::tavrin::testing {
namespace {

bool LetIn(int fd) {
  const std::optional<uint32_t> code = ReadStartupCode(fd);
  // Keep-open mode would leave the canceller waiting for the end of the stream, so it is sent
  // here; the false below keeps it out of logins().
  if (code == kCancelRequestCode) shutdown(fd, SHUT_RDWR);
  if (code != kStartupProtocol || !AskForPassword(fd)) return false;
  std::string ok;
  AppendUint32(ok, 0);  // AuthenticationOk
  return WriteFully(fd, absl::StrCat(Message('R', ok), Message('Z', "I")));
}

}  // namespace

absl::StatusOr<std::unique_ptr<StalledServer>> StalledServer::Start(const std::string& address) {
  absl::StatusOr<std::unique_ptr<FakeServer>> server =
      FakeServer::Start(LetIn, absl::Seconds(5), FakeServer::AfterAnswer::kKeepOpen, address);
  if (!server.ok()) return server.status();
  return std::unique_ptr<StalledServer>(new StalledServer(*std::move(server)));
}

}  // namespace corvane::tavrin::testing
