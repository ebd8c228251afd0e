// The fixed texts of the provider's faults that callers may tell apart: the
// host shows them as they are, and the administrator's tool recognises some
// of them to explain what to do. Constants only.
#ifndef CORVANE_INTERNAL_PROVIDER_FAULTS_H_
#define CORVANE_INTERNAL_PROVIDER_FAULTS_H_

#include "absl/strings/string_view.h"

namespace corvane::provider {

inline constexpr absl::string_view kNoTrackedMediaFault =
    "configured Tavrin user ID has no tracked media";
inline constexpr absl::string_view kNoPasswordFault = "read-only PostgreSQL password is required";
inline constexpr absl::string_view kWrongPasswordFault =
    "Tavrin rejected the read-only PostgreSQL password";
inline constexpr absl::string_view kPasswordNotCheckedFault =
    "Tavrin PostgreSQL let the role in without checking the password; the server must ask for it";
inline constexpr absl::string_view kNoReadAccessFault =
    "The Tavrin PostgreSQL role lacks required read access";
inline constexpr absl::string_view kTemporaryFault =
    "Tavrin PostgreSQL is temporarily unavailable or its schema is incompatible";

}  // namespace corvane::provider

#endif  // CORVANE_INTERNAL_PROVIDER_FAULTS_H_
