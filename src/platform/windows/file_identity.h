// A file's identity from its handle information (Windows platform files only), so a path's
// metadata at collection and an open file's later compare alike.
#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/platform.h"

namespace qel::platform::windows {

inline std::uint64_t join_halves(DWORD high, DWORD low) {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

inline FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileIdentity{info.dwVolumeSerialNumber,
                      join_halves(info.nFileIndexHigh, info.nFileIndexLow),
                      join_halves(info.nFileSizeHigh, info.nFileSizeLow),
                      static_cast<std::int64_t>(join_halves(info.ftLastWriteTime.dwHighDateTime,
                                                            info.ftLastWriteTime.dwLowDateTime)),
                      0};
}

}  // namespace qel::platform::windows
