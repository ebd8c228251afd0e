// The numeric text of resolved socket addresses, shared by the resolvers.
// Stateless and thread-safe.
#ifndef CORVANE_INTERNAL_TAVRIN_ADDRESS_TEXT_H_
#define CORVANE_INTERNAL_TAVRIN_ADDRESS_TEXT_H_

#include <sys/socket.h>

#include <string>
#include <vector>

namespace corvane::tavrin {

// Appends the IPv4 or IPv6 text of `address` to `addresses` unless it is
// there already; other families are skipped.
void AppendAddressText(int family, const sockaddr* address, std::vector<std::string>* addresses);

}  // namespace corvane::tavrin

#endif  // CORVANE_INTERNAL_TAVRIN_ADDRESS_TEXT_H_
