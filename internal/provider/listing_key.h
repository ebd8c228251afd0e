// The identity of one watched-state listing, as far as reading ahead needs
// it: who reads (a digest of the connection settings and password), which
// tracker user, and as of which cutoff. Two requests with equal keys run the
// page statement with equal parameters but for the resume key, so the rows
// one of them read may serve the other.
//
// The password enters only the SHA-256 digest; the key keeps no copy of it.
// Value type; thread-compatible.
#ifndef CORVANE_INTERNAL_PROVIDER_LISTING_KEY_H_
#define CORVANE_INTERNAL_PROVIDER_LISTING_KEY_H_

#include <array>
#include <cstdint>
#include <optional>

#include "absl/time/time.h"
#include "internal/tavrin/config.h"

namespace corvane::provider {

struct ListingKey {
  std::array<unsigned char, 32> credentials{};  // SHA-256 of settings and password
  int64_t user_id = 0;
  // The cutoff as the statement compares it: microseconds, rounded down.
  int64_t cutoff_micros = 0;

  friend bool operator==(const ListingKey&, const ListingKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const ListingKey& key) {
    return H::combine(std::move(h), key.credentials, key.user_id, key.cutoff_micros);
  }
};

// The key of the listing that `config` reads as of `cutoff`; nullopt when
// the digest cannot be computed (such a listing is not read ahead).
std::optional<ListingKey> MakeListingKey(const tavrin::Config& config, absl::Time cutoff);

}  // namespace corvane::provider

#endif  // CORVANE_INTERNAL_PROVIDER_LISTING_KEY_H_
