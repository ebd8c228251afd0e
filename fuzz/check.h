// What a fuzz target does when the code under test breaks a promise without
// crashing: print what broke and abort, so libFuzzer keeps the input.
#ifndef CORVANE_FUZZ_CHECK_H_
#define CORVANE_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#include "absl/strings/string_view.h"

namespace corvane::fuzz {

[[noreturn]] inline void Fail(absl::string_view what, absl::string_view detail = "") {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace corvane::fuzz

#endif  // CORVANE_FUZZ_CHECK_H_
