// The watch-sync provider for Tavrin: the DezerOzazProvider service.
//
// Connects a profile with the read-only PostgreSQL role's password (proving
// settings, password, schema and tracker user), describes the account, lists
// the user's watched movies and episodes page by page, and refuses export.
//
// Every implemented method answers with gRPC status OK and reports a failure
// as the response's `fault`, alone; fault messages are fixed texts or settings
// errors, never database, client or network texts. Nothing is logged. The
// authorisation-code methods answer UNIMPLEMENTED.
//
// A call that reads the database opens its own store under the call's
// deadline and cancellation and closes it before answering, so one instance
// serves any number of concurrent calls. The one state a Server keeps is the
// rows its listings read ahead of their pages (ReadAheadCache): a listing's
// later pages come from memory, as the tracker's rows were when they were
// read, without a statement. Every response fits kMaxPageBytes, so a page
// of long titles holds fewer items than asked for, followed by a token.
#ifndef CORVANE_INTERNAL_PROVIDER_PROVIDER_H_
#define CORVANE_INTERNAL_PROVIDER_PROVIDER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "corvane/plugin/v1/watch_sync_provider.grpc.pb.h"
#include "internal/provider/read_ahead_cache.h"
#include "internal/tavrin/call_context.h"
#include "internal/tavrin/config.h"
#include "internal/tavrin/remote.h"

namespace corvane::provider {

// The one capability this provider serves.
inline constexpr absl::string_view kCapabilityID = "tavrin";

// The most bytes of one encoded ListRemoteState response. gRPC clients
// refuse messages above 4 MiB unless told otherwise; a quarter of that
// leaves room for whatever the host's transport adds, and still holds 100
// items of titles some thousands of characters long. A page that would grow
// past it ends early and carries a token for the rest.
inline constexpr size_t kMaxPageBytes = size_t{1} << 20;

// The environment variable that sets how many rows a listing reads ahead:
// "FIRST" or "FIRST,MAX", the rows of its first read and the most of any
// read (tests use it to make windows small; unset or unreadable: defaults).
inline constexpr char kReadAheadVariable[] = "CORVANE_TAVRIN_READ_AHEAD";

class Server final : public corvane::plugin::v1::DezerOzazProvider::Service {
 public:
  // Reads ahead as kReadAheadVariable says.
  Server();
  explicit Server(ReadAheadCache::Options read_ahead);

  grpc::Status InitAuthorize(grpc::ServerContext* context,
                             const plugin::v1::DezerOzazInitAuthorizeRequest* request,
                             plugin::v1::DezerOzazInitAuthorizeResponse* response) override;
  grpc::Status ExchangeCode(grpc::ServerContext* context,
                            const plugin::v1::DezerOzazExchangeCodeRequest* request,
                            plugin::v1::DezerOzazCredentialResponse* response) override;
  grpc::Status ExchangeAPIKey(grpc::ServerContext* context,
                              const plugin::v1::DezerOzazExchangeAPIKeyRequest* request,
                              plugin::v1::DezerOzazCredentialResponse* response) override;
  grpc::Status RefreshCredentials(grpc::ServerContext* context,
                                  const plugin::v1::DezerOzazRefreshCredentialsRequest* request,
                                  plugin::v1::DezerOzazCredentialResponse* response) override;
  grpc::Status GetAccount(grpc::ServerContext* context,
                          const plugin::v1::DezerOzazGetAccountRequest* request,
                          plugin::v1::DezerOzazGetAccountResponse* response) override;
  grpc::Status ApplyEvents(grpc::ServerContext* context,
                           const plugin::v1::DezerOzazApplyEventsRequest* request,
                           plugin::v1::DezerOzazApplyEventsResponse* response) override;
  grpc::Status ListRemoteState(grpc::ServerContext* context,
                               const plugin::v1::DezerOzazListRemoteStateRequest* request,
                               plugin::v1::DezerOzazListRemoteStateResponse* response) override;

 private:
  std::unique_ptr<ReadAheadCache> read_ahead_;
};

// The store's view of a gRPC call: its deadline and its cancellation. The
// result borrows `context`, which must outlive it.
tavrin::CallContext CallContextOf(const grpc::ServerContext& context);

// Proves `config` against the database: opens a store, checks the schema
// and that the tracker user has tracked media, and closes the store on every
// path. No fault when all of it passes.
std::optional<plugin::v1::DezerOzazFault> validateConnection(const tavrin::CallContext& ctx,
                                                             const tavrin::Config& config);

// The account of a tracker user: "tavrin:<id>" and "Tavrin user <id>".
plugin::v1::DezerOzazAccount account(int64_t user_id);

// The fault for a database error: a rejected password (28P01) and a missing
// privilege (42501), found anywhere in the chain, have their own; every other
// error is temporary. The error itself is dropped.
plugin::v1::DezerOzazFault databaseFault(const absl::Status& error);

// One listed item for a watched-state row.
plugin::v1::DezerOzazRemoteState remoteState(const tavrin::RemoteWatch& watch);

}  // namespace corvane::provider

#endif  // CORVANE_INTERNAL_PROVIDER_PROVIDER_H_
