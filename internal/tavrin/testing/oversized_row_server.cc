/*
 * Plays the server's side of one extended-protocol query by hand, so that a client can be made to
 * face a huge row which this process never builds in memory. FakeServer runs
 * AnswerWithOversizedRow for each connection: the login, the statement up to its Sync, the row
 * description, then the row in pieces. The column table drives the description, and the
 * hand-written row has to follow its order. The highest count of field bytes sent is kept in an
 * atomic shared with the object that Start returns.
 */
#include "internal/tavrin/testing/oversized_row_server.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "internal/tavrin/pq_codec.h"

namespace corvane::tavrin::testing {
namespace {

std::string Uint16(uint16_t value) {
  return std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

std::string Uint32(uint32_t value) {
  std::string out;
  AppendUint32(out, value);
  return out;
}

std::string Nul() { return std::string(1, '\0'); }

// The login: a password asked for (the plug-in refuses a server that lets
// it in without one) and taken as it comes, AuthenticationOk, the
// parameters libpq reads, a cancel key and ReadyForQuery.
bool LetIn(int fd) {
  if (!ReadStartup(fd)) return false;
  if (!AskForPassword(fd)) return false;
  std::string answer = Message('R', Uint32(0));
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"server_version", "15.0"},
                                                        {"client_encoding", "UTF8"},
                                                        {"integer_datetimes", "on"},
                                                        {"standard_conforming_strings", "on"}}) {
    absl::StrAppend(&answer, Message('S', absl::StrCat(name, Nul(), value, Nul())));
  }
  absl::StrAppend(&answer, Message('K', Uint32(1) + Uint32(2)), Message('Z', "I"));
  return WriteFully(fd, answer);
}

// Reads frontend messages up to and including a Sync.
bool ReadStatement(int fd) {
  for (char type = 0; type != 'S';) {
    if (!ReadMessage(fd, &type)) return false;
  }
  return true;
}

struct Column {
  const char* name;
  Oid type;
  int16_t size;
};

// AnswerWithOversizedRow writes its values in this order, so a column added or moved here needs
// the same change there and in the body length.
constexpr Column kColumns[] = {
    {"provider_item_key", pq::kTextOid, -1}, {"media_type", pq::kTextOid, -1},
    {"tmdb_id", pq::kVarcharOid, -1},        {"title", pq::kTextOid, -1},
    {"season_number", pq::kInt4Oid, 4},      {"episode_number", pq::kInt4Oid, 4},
    {"play_count", pq::kInt8Oid, 8},         {"last_watched", pq::kTimestamptzOid, 8}};

std::string RowDescription() {
  std::string body = Uint16(std::size(kColumns));
  for (const Column& c : kColumns) {
    // After the name come no source table (OID 0, column 0), the type, its size, no type modifier
    // (-1) and the format. A size of -1 goes out as 0xFFFF, which marks a variable length.
    absl::StrAppend(&body, c.name, Nul(), Uint32(0), Uint16(0), Uint32(c.type),
                    Uint16(static_cast<uint16_t>(c.size)), Uint32(0xFFFFFFFF),
                    Uint16(pq::kBinaryFormat));
  }
  return Message('T', body);
}

// Sends `bytes` of a text field, a chunk at a time; counts what got out.
bool SendField(int fd, size_t bytes, int64_t& taken) {
  if (!WriteFully(fd, Uint32(static_cast<uint32_t>(bytes)))) return false;
  const std::string chunk(64 << 10, '7');
  // With 100000 bytes this writes 65536 and then 34464. The count grows after each full chunk, so
  // it holds a partial figure when the client leaves midway.
  for (size_t sent = 0; sent < bytes;) {
    const size_t n = std::min(chunk.size(), bytes - sent);
    if (!WriteFully(fd, absl::string_view(chunk).substr(0, n))) return false;
    sent += n;
    taken += static_cast<int64_t>(n);
  }
  return true;
}

bool AnswerWithOversizedRow(int fd, size_t field_bytes, std::atomic<int64_t>& most_taken) {
  if (!LetIn(fd) || !ReadStatement(fd)) return false;
  if (!WriteFully(fd, Message('1', "") + Message('2', "") + RowDescription())) return false;
  // The row: key, media type, tmdb id, title, two int4, an int8 and NULL.
  const size_t body = 2 + 2 * (4 + field_bytes) + (4 + 5) + (4 + 1) + 2 * (4 + 4) + (4 + 8) + 4;
  int64_t taken = 0;
  const bool whole = [&] {
    // Message() would need the whole body in one string, so the header is written by hand. Its
    // length counts itself but not the type byte: with field_bytes 1000 the body is 2056 and the
    // length 2060.
    return WriteFully(fd, absl::StrCat("D", Uint32(static_cast<uint32_t>(4 + body)),
                                       Uint16(std::size(kColumns)))) &&
           SendField(fd, field_bytes, taken) && WriteFully(fd, absl::StrCat(Uint32(5), "movie")) &&
           SendField(fd, field_bytes, taken) &&
           WriteFully(fd, absl::StrCat(Uint32(1), "T", Uint32(4), Uint32(0), Uint32(4), Uint32(0),
                                       Uint32(8), Uint32(0), Uint32(1), Uint32(0xFFFFFFFF))) &&
           WriteFully(fd, Message('C', "SELECT 1" + Nul()) + Message('Z', "I"));
  }();
  // Reached whether or not the row got through, so a client that hung up still counts. A failed
  // exchange reloads `most`, and the loop ends once a value at least as large is stored.
  int64_t most = most_taken.load();
  while (taken > most && !most_taken.compare_exchange_weak(most, taken)) {
  }
  return whole;
}

}  // namespace

absl::StatusOr<std::unique_ptr<OversizedRowServer>> OversizedRowServer::Start(size_t field_bytes) {
  // Shared because the answer on the serving thread and the returned object both use it, whichever
  // goes first.
  auto most_taken = std::make_shared<std::atomic<int64_t>>(0);
  absl::StatusOr<std::unique_ptr<FakeServer>> server = FakeServer::Start(
      [field_bytes, most_taken](int fd) {
        return AnswerWithOversizedRow(fd, field_bytes, *most_taken);
      },
      absl::Seconds(3), FakeServer::AfterAnswer::kClose);
  if (!server.ok()) return server.status();
  return std::unique_ptr<OversizedRowServer>(
      new OversizedRowServer(*std::move(server), std::move(most_taken), 2 * field_bytes));
}

}  // namespace corvane::tavrin::testing
