// A file's identity from its status (POSIX platform files only), so a path's status at
// collection and an open file's status later compare alike.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "platform/platform.h"

namespace qel::platform::posix {

inline FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec),
                      static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace qel::platform::posix
