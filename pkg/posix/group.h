// Finding a group's id by its name.
//
// A pure function of the system's files and group database; thread-safe.
#ifndef CORVANE_PKG_POSIX_GROUP_H_
#define CORVANE_PKG_POSIX_GROUP_H_

#include <sys/types.h>

#include <optional>
#include <string>

#include "absl/status/statusor.h"

namespace corvane::posix {

// The id of the group called `name`: looked up in /etc/group itself first,
// so that names resolve in a build without the C library's name-service
// modules, then in the system's group database (which may reach beyond
// /etc/group). Absent when neither knows the name; an error when an entry
// is too long to follow or the database fails.
absl::StatusOr<std::optional<gid_t>> FindGroup(const std::string& name);

}  // namespace corvane::posix

#endif  // CORVANE_PKG_POSIX_GROUP_H_
