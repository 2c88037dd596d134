// Opening paths longer than the system's path length limit (Linux platform files only: the
// folders on the way are opened with O_PATH).
#pragma once

#include <string>

#include "platform/posix/unique_fd.h"

namespace qel::platform::posix {

// open(2) for `path` with `flags` (O_CLOEXEC added). A path of PATH_MAX bytes or more is
// resolved in pieces below the limit, each opened relative to the folder before it, so it
// resolves as the whole path would. Returns the descriptor, or none with errno set.
UniqueFd open_path(const std::string& path, int flags);

}  // namespace qel::platform::posix
