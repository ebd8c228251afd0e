// Name resolution for database hosts: the seam between the store and the
// machine's resolver, so that tests can stand in slow or failing lookups
// without sending made-up names to a DNS server.
//
// Implementations must be thread-safe: connections are made on several
// threads at once. A lookup may block for as long as the resolver takes;
// the connector runs it where its caller need not wait for it.
#ifndef CORVANE_INTERNAL_TAVRIN_RESOLVER_H_
#define CORVANE_INTERNAL_TAVRIN_RESOLVER_H_

#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace corvane::tavrin {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The numeric addresses (IPv4 or IPv6 text) of `name`, in the resolver's
  // order, without repeats; an error when it has none.
  virtual absl::StatusOr<std::vector<std::string>> Lookup(const std::string& name) = 0;
};

// The machine's resolver (getaddrinfo, each DNS query 1 s a try, twice; in
// the statically linked build c-ares, 2 s a try, twice, 15 s in all). Names
// that no DNS query can carry
// (a label longer than 63 bytes, more than 253 in all, an empty label) are
// refused without asking it. Lives as long as the process.
Resolver& SystemResolver();

}  // namespace corvane::tavrin

#endif  // CORVANE_INTERNAL_TAVRIN_RESOLVER_H_
