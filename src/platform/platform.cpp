// The seam's functions that are built from its other functions, the same on every system.
#include "platform/platform.h"

namespace qel::platform {

std::optional<std::string> env_text(const char* name) {
  EnvVar var = get_env(name);
  if (var.state != EnvVar::State::set) return std::nullopt;
  return std::move(var.value);
}

fs::path replacement_path(const fs::path& file) {
  fs::path name(".");
  name += file.filename();
  name += ".new";
  return file.parent_path() / name;
}

}  // namespace qel::platform
