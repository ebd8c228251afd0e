#include "internal/provider/listing_key.h"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"

namespace corvane::provider {
namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Each field goes in with its length first, so that no two different
// settings hash the same bytes ("ab"+"c" against "a"+"bc").
void AddField(EVP_MD_CTX* ctx, absl::string_view field) {
  const uint64_t length = field.size();
  EVP_DigestUpdate(ctx, &length, sizeof(length));
  EVP_DigestUpdate(ctx, field.data(), field.size());
}

}  // namespace

std::optional<ListingKey> MakeListingKey(const tavrin::Config& config, absl::Time cutoff) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (ctx == nullptr || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  const std::string port = absl::StrCat(config.Port);
  for (absl::string_view field :
       {absl::string_view(config.Host), absl::string_view(port), absl::string_view(config.Database),
        absl::string_view(config.User), absl::string_view(config.SSLMode),
        absl::string_view(config.Password)}) {
    AddField(ctx.get(), field);
  }
  ListingKey key;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), key.credentials.data(), &length) != 1 ||
      length != key.credentials.size()) {
    return std::nullopt;
  }
  key.user_id = config.UserID;
  key.cutoff_micros = absl::ToUnixMicros(cutoff);  // rounds down, as the statement does
  return key;
}

}  // namespace corvane::provider
