// Desktop services on Linux: the program's own path, the UI language, the clipboard tools.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace qel::platform {

Result<fs::path> executable_path() {
  // The link's length is not known in advance: grow the buffer until the name fits.
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return fail(last_error_text());
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool ui_language_is_romanian() {
  // The locale variables in the order the C library consults them for messages.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') continue;
    return (value[0] | 0x20) == 'r' && value[1] != '\0' && (value[1] | 0x20) == 'o';
  }
  return false;
}

std::vector<Command> clipboard_commands() {
  return {
      {"wl-copy", {}},
      {"xclip", {"-selection", "clipboard"}},
      {"xsel", {"--clipboard", "--input"}},
  };
}

}  // namespace qel::platform
