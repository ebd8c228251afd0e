// Writes the watched items that an import brings in, page by page, as JSON
// Lines, CSV (RFC 4180) or a table aligned for people.
//
// Every format is a complete document after Finish, also when the import
// stopped half-way: JSON Lines and CSV go out one whole page of rows at a
// time; the table needs every row to align its columns, so it waits for
// Finish. Times are UTC in RFC 3339 form.
//
// An ImportWriter borrows its file descriptor and is not thread-safe.
#ifndef CORVANE_TOOLS_PLUGIN_HOST_IMPORT_WRITER_H_
#define CORVANE_TOOLS_PLUGIN_HOST_IMPORT_WRITER_H_

#include <memory>
#include <optional>
#include <string>

#include <google/protobuf/repeated_ptr_field.h>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "corvane/plugin/v1/watch_sync_provider.pb.h"

namespace corvane::tools::plugin_host {

enum class ImportFormat { kJsonLines, kCsv, kTable };

// "jsonl", "csv" or "table".
std::optional<ImportFormat> ParseImportFormat(absl::string_view name);

using RemoteStates = google::protobuf::RepeatedPtrField<corvane::plugin::v1::DezerOzazRemoteState>;

// Whether a write failed because the output's reader has gone (a pipe whose
// other end closed: EPIPE), which ends an export quietly.
bool ReaderGone(const absl::Status& written);

// A CSV field as RFC 4180 writes it (quoted when it holds a comma, a quote
// or a line break), with a leading apostrophe where a spreadsheet would
// take it for a formula.
std::string CsvField(absl::string_view value);

class ImportWriter {
 public:
  static std::unique_ptr<ImportWriter> New(ImportFormat format, int fd);
  virtual ~ImportWriter() = default;

  // Writes the items of one page, whole rows only (unless the output itself
  // fails mid-write).
  virtual absl::Status WritePage(const RemoteStates& items) = 0;
  // Completes the document. Call it once, also after a failed import.
  virtual absl::Status Finish() = 0;
};

}  // namespace corvane::tools::plugin_host

#endif  // CORVANE_TOOLS_PLUGIN_HOST_IMPORT_WRITER_H_
