// Numeric addresses as text: those that resolvers find, and the hosts that
// need no looking up.
// Stateless and thread-safe.
#ifndef CORVANE_INTERNAL_TAVRIN_ADDRESS_TEXT_H_
#define CORVANE_INTERNAL_TAVRIN_ADDRESS_TEXT_H_

#include <sys/socket.h>

#include <string>
#include <vector>

#include "absl/strings/string_view.h"

namespace corvane::tavrin {

// Appends the IPv4 or IPv6 text of `address` to `addresses` unless it is
// there already; other families are skipped.
void AppendAddressText(int family, const sockaddr* address, std::vector<std::string>* addresses);

// Whether a DNS query can carry `name`: labels of 1 to 63 bytes, 253 in
// all. The resolvers refuse other names themselves, so that what happens to
// them does not depend on how the machine's resolver treats them.
bool IsQueryableName(absl::string_view name);

// Whether `host` is an IPv4 or IPv6 address rather than a name. An IPv6
// address may name its zone ("fe80::1%eth0"), which inet_pton refuses and
// libpq takes as it is.
bool IsNumericAddress(const std::string& host);

// The socket address of the numeric address `host` (as IsNumericAddress
// takes it, zone included) and `port`, in `address` and `length`; false for
// anything else.
bool NumericSocketAddress(const std::string& host, int port, sockaddr_storage* address,
                          socklen_t* length);

// Whether `host` is a loopback address (127.0.0.0/8, ::1).
bool IsLoopbackAddress(const std::string& host);

}  // namespace corvane::tavrin

#endif  // CORVANE_INTERNAL_TAVRIN_ADDRESS_TEXT_H_
