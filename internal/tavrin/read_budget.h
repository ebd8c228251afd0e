// A bound on the bytes that a database server can make this process take
// in, enforced while they arrive, before memory is spent on them.
//
// libpq keeps a message whole in its input buffer before it parses it, and a
// row is one message: a server that announces a row of a gigabyte gets a
// buffer of that size, filled for as long as it sends. Nothing in libpq's
// interface bounds this, but every byte it takes from a server, over plain
// TCP or through its TLS layer (whose socket reads are libpq's own), comes
// through recv(). This process therefore stands between libpq and the C
// library, as ScramHashLimit does for the password hash: both executables
// define recv (`nm -D` lists it), which libpq calls instead of the C
// library's. The definition forwards, except on a thread with a ReadBudget
// installed: there a read takes at most what the budget has left, and once
// nothing is left it answers "try again later" (EAGAIN) and the budget
// counts as exhausted. libpq then waits for data that it may not read; its
// caller, which installed the budget, sees exhausted() and gives the
// connection up (closing it frees libpq's buffer). Answering EAGAIN rather
// than an error keeps a read that libpq makes only on the chance of more
// data from failing a connection whose message is already whole.
//
// Fully static builds cannot define recv beside libc.a's; they compile
// read_budget.cc with CORVANE_WRAP_RECV and link with -Wl,--wrap=recv,
// which makes the entry point __wrap_recv, forwarding to __real_recv.
//
// Any code that uses ReadBudget links the hook. A budget is installed on,
// and used from, one thread; nesting is allowed (the innermost one counts).
#ifndef CORVANE_INTERNAL_TAVRIN_READ_BUDGET_H_
#define CORVANE_INTERNAL_TAVRIN_READ_BUDGET_H_

#include <sys/types.h>

#include <cstddef>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace corvane::tavrin {

// What may arrive while the store waits for one result of a statement: a
// row, or the statement's end. The largest row the store reads is under
// 19 KiB (a title of 4,096 characters of up to four bytes, a key and a tmdb
// id of 1 KiB at most, a few numbers); a budget of more than ten times that
// leaves room for notices and for what TLS adds, while a connection's
// buffer holds at most two budgets' worth of what a hostile server sends
// (what arrives during one wait, and what the previous wait read beyond its
// row).
inline constexpr size_t kMaxResultBytes = size_t{256} << 10;
// What may arrive while a connection is made: the TLS handshake (a
// certificate chain, which OpenSSL bounds at 100 KiB) and the login's
// messages, all of a few kilobytes from a real server.
inline constexpr size_t kMaxLoginBytes = size_t{1} << 20;

class ReadBudget {
 public:
  // Installs a budget of `bytes` on the calling thread until destroyed.
  explicit ReadBudget(size_t bytes);
  ~ReadBudget();
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;

  // Grants `bytes` afresh, whatever was left, and clears exhausted().
  void Grant(size_t bytes);
  // Whether a read found nothing left since the last grant.
  bool exhausted() const { return exhausted_; }

  // Called by the hook for every read on this thread: how many of `wanted`
  // bytes it may take. Zero (for a `wanted` above zero) marks the budget
  // exhausted; `Took` then counts what the read did take.
  static size_t Allow(size_t wanted);
  static void Took(ssize_t bytes);

 private:
  ReadBudget* const outer_;
  size_t left_;
  bool exhausted_ = false;
};

// The error of a connection whose server sent more than `bytes` where a
// budget allowed that many; `what` names what was awaited ("one row").
absl::Status ReadBudgetExceeded(absl::string_view what, size_t bytes);

}  // namespace corvane::tavrin

#endif  // CORVANE_INTERNAL_TAVRIN_READ_BUDGET_H_
