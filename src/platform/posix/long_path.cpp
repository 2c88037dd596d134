#include "platform/posix/long_path.h"

#include <fcntl.h>
#include <limits.h>

#include <cerrno>

namespace qel::platform::posix {

UniqueFd open_path(const std::string& path, int flags) {
  flags |= O_CLOEXEC;
  if (path.size() < PATH_MAX) return UniqueFd(::open(path.c_str(), flags));

  // The folder the next piece is opened in; none stands for the current folder.
  UniqueFd dir;
  std::size_t pos = 0;
  if (path.front() == '/') {
    dir.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return {};
    pos = 1;
  }
  for (;;) {
    const int at = dir ? dir.get() : AT_FDCWD;
    if (path.size() - pos < PATH_MAX) return UniqueFd(::openat(at, path.c_str() + pos, flags));
    // The longest run of whole components that stays below the limit.
    const std::size_t slash = path.rfind('/', pos + PATH_MAX - 2);
    if (slash == std::string::npos || slash < pos) {
      errno = ENAMETOOLONG;
      return {};
    }
    const std::string piece = slash == pos ? std::string(".") : path.substr(pos, slash - pos);
    dir.reset(::openat(at, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return {};
    pos = slash + 1;
  }
}

}  // namespace qel::platform::posix
