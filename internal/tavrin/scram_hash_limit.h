// A bound on the password hashing that libpq does during a SCRAM login, and
// a way to stop it part-way.
//
// The server chooses how many times the client hashes the password (the
// challenge's iteration count, up to 2^31-1), and libpq does all of it
// inside one PQconnectPoll call that nothing interrupts. This process
// therefore stands between libpq and OpenSSL: it defines HMAC_Init_ex,
// which libpq calls once per iteration, so the dynamic linker hands libpq
// this definition before libcrypto's (the executable comes first in the
// lookup order; `nm -D` on the executable lists HMAC_Init_ex). The
// definition forwards to libcrypto's, except on a thread that has a
// ScramHashLimit installed whose `stop` has answered true or whose count
// has passed kMaxScramHashes: there it fails, libpq's hashing fails with
// it ("could not calculate client proof") and the login ends cleanly.
//
// Fully static builds cannot define HMAC_Init_ex beside libcrypto.a's; they
// compile this file with CORVANE_WRAP_HMAC and link with
// -Wl,--wrap=HMAC_Init_ex, which makes the entry point __wrap_HMAC_Init_ex,
// forwarding to __real_HMAC_Init_ex. Both entry points share one body.
//
// Any code that uses ScramHashLimit links this file, hook included. A
// limit is installed on, and used from, one thread; nesting is allowed (the
// innermost one counts).
#ifndef CORVANE_INTERNAL_TAVRIN_SCRAM_HASH_LIMIT_H_
#define CORVANE_INTERNAL_TAVRIN_SCRAM_HASH_LIMIT_H_

#include <cstdint>
#include <functional>

#include "absl/status/status.h"

namespace corvane::tavrin {

// HMAC computations allowed to one connection attempt (every host of a
// host list included). PostgreSQL's default scram_iterations is 4096 and
// the strictest common advice for PBKDF2-HMAC-SHA256 is 600,000; one
// million iterations cost about a second of CPU, which is what a login may
// cost this process at most.
inline constexpr int64_t kMaxScramHashes = 1'000'000;

class ScramHashLimit {
 public:
  enum class Cut {
    kNone,     // every computation went through
    kStopped,  // `stop` answered true
    kTooMany,  // the count passed kMaxScramHashes
  };

  // Installs the limit on the calling thread until destroyed. `stop` is
  // asked on this thread every few computations; it must be cheap.
  explicit ScramHashLimit(std::function<bool()> stop, int64_t max_hashes = kMaxScramHashes);
  ~ScramHashLimit();
  ScramHashLimit(const ScramHashLimit&) = delete;
  ScramHashLimit& operator=(const ScramHashLimit&) = delete;

  // Whether, and why, hashing was refused.
  Cut cut() const { return cut_; }

  // Called by the hook for every computation on this thread: whether it
  // may go ahead. Once it answers false it always does.
  static bool Allow();

 private:
  const std::function<bool()> stop_;
  const int64_t max_hashes_;
  ScramHashLimit* const outer_;
  int64_t hashes_ = 0;
  Cut cut_ = Cut::kNone;
};

// The error of a login that a bound of `max_hashes` cut short.
absl::Status TooManyScramIterations(int64_t max_hashes = kMaxScramHashes);

}  // namespace corvane::tavrin

#endif  // CORVANE_INTERNAL_TAVRIN_SCRAM_HASH_LIMIT_H_
