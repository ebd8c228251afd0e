// A loopback server that lets every login in and answers every statement
// with one row whose provider key and tmdb id are each `field_bytes` long
// (the columns of the page statement), the way a database whose media_id
// column holds a huge text would: it reads the statement up to its Sync,
// sends the row a chunk at a time, and closes the connection. Serves one
// connection at a time; a client that stops reading holds it up for a few
// seconds at most. Stops when destroyed. For tests and benchmarks.
#ifndef CORVANE_INTERNAL_TAVRIN_TESTING_OVERSIZED_ROW_SERVER_H_
#define CORVANE_INTERNAL_TAVRIN_TESTING_OVERSIZED_ROW_SERVER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "absl/status/statusor.h"
#include "internal/tavrin/testing/fake_server.h"

namespace corvane::tavrin::testing {

class OversizedRowServer {
 public:
  static absl::StatusOr<std::unique_ptr<OversizedRowServer>> Start(size_t field_bytes);

  int port() const { return server_->port(); }
  // Connections that were sent a whole row. Thread-safe.
  int rows_sent() const { return server_->answered(); }
  // The most bytes of one row that the client took before it hung up (the
  // kernel's socket buffers included). Thread-safe.
  int64_t most_row_bytes_taken() const { return most_taken_->load(); }
  size_t row_bytes() const { return row_bytes_; }

 private:
  OversizedRowServer(std::unique_ptr<FakeServer> server,
                     std::shared_ptr<std::atomic<int64_t>> most_taken, size_t row_bytes)
      : most_taken_(std::move(most_taken)), row_bytes_(row_bytes), server_(std::move(server)) {}
  const std::shared_ptr<std::atomic<int64_t>> most_taken_;
  const size_t row_bytes_;
  const std::unique_ptr<FakeServer> server_;
};

}  // namespace corvane::tavrin::testing

#endif  // CORVANE_INTERNAL_TAVRIN_TESTING_OVERSIZED_ROW_SERVER_H_
