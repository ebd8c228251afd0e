/*
 * Writes and reads the single line that tells the host how to reach a plug-in. FormatHandshakeLine
 * joins the struct's fields with "|", and ParseHandshakeLine splits them again, checking each
 * before it returns the struct. The first field that fails ends parsing with an InvalidArgument
 * error.
 */
#include "pkg/launch/handshake_line.h"

#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "pkg/errors/errors.h"

namespace corvane::launch {

std::string FormatHandshakeLine(const HandshakeLine& line) {
  // Fields are joined unescaped, so none may contain "|", which would shift the fields after it
  // when the line is split.
  std::string text =
      absl::StrCat(line.core_version, "|", line.app_version, "|", line.network, "|", line.address,
                   "|", line.protocol, "|", Base64NoPadding(line.server_certificate_der));
  if (line.multiplexing_supported) text += "|true";
  text += "\n";
  return text;
}

std::string Base64NoPadding(absl::string_view bytes) {
  // Padding depends on the length: the single byte "a" encodes as "YQ==" and is returned as "YQ".
  std::string text = absl::Base64Escape(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

absl::StatusOr<HandshakeLine> ParseHandshakeLine(absl::string_view line) {
  const auto invalid = [line](absl::string_view why) {
    // Quote escapes the line's own newline, so the error message stays on one line.
    return errors::New(absl::StrCat("invalid handshake line ", errors::Quote(line), ": ", why),
                       absl::StatusCode::kInvalidArgument);
  };
  absl::string_view text = line;
  absl::ConsumeSuffix(&text, "\n");
  std::vector<absl::string_view> fields = absl::StrSplit(text, '|');
  // StrSplit keeps empty fields, so a line ending in "grpc|" still has six, the last one empty.
  if (fields.size() != 6 && fields.size() != 7) {
    return invalid(absl::StrCat("want 6 or 7 fields, got ", fields.size()));
  }
  HandshakeLine handshake;
  if (!absl::SimpleAtoi(fields[0], &handshake.core_version) || handshake.core_version != 1) {
    return invalid("core protocol version is not 1");
  }
  if (!absl::SimpleAtoi(fields[1], &handshake.app_version)) {
    return invalid("application protocol version is not a number");
  }
  handshake.network = std::string(fields[2]);
  handshake.address = std::string(fields[3]);
  handshake.protocol = std::string(fields[4]);
  if (handshake.network != "unix") return invalid("network is not \"unix\"");
  if (handshake.address.empty()) return invalid("address is empty");
  if (handshake.protocol != "grpc") return invalid("protocol is not \"grpc\"");
  // An empty field means no TLS and leaves the certificate empty; a non-empty one must decode to
  // at least one byte.
  if (!fields[5].empty()) {
    // absl decodes the standard alphabet with or without padding.
    if (!absl::Base64Unescape(fields[5], &handshake.server_certificate_der) ||
        handshake.server_certificate_der.empty()) {
      return invalid("server certificate is not base64");
    }
  }
  if (fields.size() == 7) {
    if (fields[6] != "true") return invalid("multiplexing field is not \"true\"");
    handshake.multiplexing_supported = true;
  }
  return handshake;
}

}  // namespace corvane::launch
