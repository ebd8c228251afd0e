/*
 * Counts HMAC computations per thread and refuses them once the installed limit is cut. The entry
 * point, chosen by CORVANE_WRAP_HMAC, hands the real function to LimitedHmacInit, which asks Allow
 * before forwarding. Allow works on the limit that the constructor last put in a thread-local
 * pointer, and records there why it refused, for cut() to report afterwards.
 */
#include "internal/tavrin/scram_hash_limit.h"

#include <dlfcn.h>
#include <openssl/types.h>

#include <utility>

#include "absl/strings/str_cat.h"
#include "pkg/errors/errors.h"

namespace corvane::tavrin {
namespace {

// How many computations go by between questions to `stop`: a question
// costs a clock read, a computation about a microsecond.
constexpr int64_t kStopEvery = 64;

// Head of this thread's chain of limits, linked through outer_; null while none is installed.
// Being thread-local, it needs no lock.
thread_local ScramHashLimit* current_limit = nullptr;

using HmacInitEx = int (*)(HMAC_CTX*, const void*, int, const EVP_MD*, ENGINE*);

}  // namespace

ScramHashLimit::ScramHashLimit(std::function<bool()> stop, int64_t max_hashes)
    : stop_(std::move(stop)), max_hashes_(max_hashes), outer_(current_limit) {
  current_limit = this;
}

// Nested limits must go in reverse order of construction, on the same thread, or this would
// restore a pointer to a destroyed one.
ScramHashLimit::~ScramHashLimit() { current_limit = outer_; }

bool ScramHashLimit::Allow() {
  ScramHashLimit* limit = current_limit;
  if (limit == nullptr) return true;
  if (limit->cut_ != Cut::kNone) return false;
  // Counted before comparing: with a maximum of 100, the 100th computation passes and the 101st is
  // refused.
  if (++limit->hashes_ > limit->max_hashes_) {
    limit->cut_ = Cut::kTooMany;
  } else if (limit->hashes_ % kStopEvery == 0 && limit->stop_ && limit->stop_()) {
    // Computation 64 is the first that can end here, and is itself refused.
    limit->cut_ = Cut::kStopped;
  }
  return limit->cut_ == Cut::kNone;
}

absl::Status TooManyScramIterations(int64_t max_hashes) {
  return errors::New(absl::StrCat("the server asks for more than ", max_hashes,
                                  " SCRAM iterations to hash the password (PostgreSQL's default "
                                  "is 4096); lower scram_iterations on the server and set the "
                                  "role's password again"),
                     absl::StatusCode::kFailedPrecondition);
}

namespace {

// Returning 0 is HMAC_Init_ex's own way of failing; libpq checks it.
int LimitedHmacInit(HmacInitEx real, HMAC_CTX* ctx, const void* key, int length, const EVP_MD* md,
                    ENGINE* engine) {
  if (real == nullptr || !ScramHashLimit::Allow()) return 0;
  return real(ctx, key, length, md, engine);
}

}  // namespace
}  // namespace corvane::tavrin

#ifdef CORVANE_WRAP_HMAC

extern "C" int __real_HMAC_Init_ex(HMAC_CTX* ctx, const void* key, int length, const EVP_MD* md,
                                   ENGINE* engine);

extern "C" int __wrap_HMAC_Init_ex(HMAC_CTX* ctx, const void* key, int length, const EVP_MD* md,
                                   ENGINE* engine) {
  return corvane::tavrin::LimitedHmacInit(&__real_HMAC_Init_ex, ctx, key, length, md, engine);
}

#else

// Declared here rather than through <openssl/hmac.h>, which marks it as
// deprecated: libpq 15 still calls it.
extern "C" int HMAC_Init_ex(HMAC_CTX* ctx, const void* key, int length, const EVP_MD* md,
                            ENGINE* engine) {
  // Looked up once, on the first call. RTLD_NEXT skips this definition, which would otherwise call
  // itself; a failed lookup gives null, and every call then returns 0.
  static const auto kReal =
      reinterpret_cast<corvane::tavrin::HmacInitEx>(dlsym(RTLD_NEXT, "HMAC_Init_ex"));
  return corvane::tavrin::LimitedHmacInit(kReal, ctx, key, length, md, engine);
}

#endif
