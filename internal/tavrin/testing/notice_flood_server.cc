#include "internal/tavrin/testing/notice_flood_server.h"

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"

namespace corvane::tavrin::testing {
namespace {

bool Flood(int fd, size_t notice_bytes) {
  if (!ReadStartup(fd)) return false;
  if (!WriteFully(fd, Message('R', std::string(4, '\0')))) return false;  // AuthenticationOk
  // Severity, code and a text of a kilobyte: what a chatty server's
  // warnings look like, a few hundred to the flood.
  const std::string notice =
      Message('N', absl::StrCat("SWARNING", std::string(1, '\0'), "C01000", std::string(1, '\0'),
                                "M", std::string(1000, 'w'), std::string(2, '\0')));
  for (size_t sent = 0; sent < notice_bytes; sent += notice.size()) {
    if (!WriteFully(fd, notice)) return false;
  }
  return true;
}

}  // namespace

absl::StatusOr<std::unique_ptr<NoticeFloodServer>> NoticeFloodServer::Start(size_t notice_bytes) {
  absl::StatusOr<std::unique_ptr<FakeServer>> server =
      FakeServer::Start([notice_bytes](int fd) { return Flood(fd, notice_bytes); },
                        absl::Seconds(3), FakeServer::AfterAnswer::kClose);
  if (!server.ok()) return server.status();
  return std::unique_ptr<NoticeFloodServer>(new NoticeFloodServer(*std::move(server)));
}

}  // namespace corvane::tavrin::testing
