// The operating system's random generator (Linux's getrandom).
#include <sys/random.h>

#include <cerrno>

#include "platform/platform.h"

namespace qel::platform {

Status random_fill(unsigned char* buffer, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::getrandom(buffer, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error_text());
    }
    buffer += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace qel::platform
