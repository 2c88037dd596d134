// Files read by the upload workers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "platform/platform.h"
#include "platform/posix/file_identity.h"
#include "platform/posix/long_path.h"
#include "platform/posix/unique_fd.h"

namespace qel::platform {

// A default-constructed or moved-from InputFile has no State, so seek, read_exact and identity
// need one returned by open.
struct InputFile::State {
  posix::UniqueFd fd;
};

InputFile::InputFile() = default;
InputFile::InputFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
InputFile::InputFile(InputFile&& other) noexcept = default;
InputFile& InputFile::operator=(InputFile&& other) noexcept = default;
InputFile::~InputFile() = default;

Result<InputFile> InputFile::open(const fs::path& path) {
  // Opened without waiting, so a file replaced by a named pipe since it was collected
  // cannot block the upload; reads then block as usual.
  posix::UniqueFd fd = posix::open_path(path.native(), O_RDONLY | O_NONBLOCK);
  if (!fd) return fail(last_error_text());
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags != -1) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return InputFile(std::make_unique<State>(State{std::move(fd)}));
}

Status InputFile::seek(std::uint64_t offset) {
  // off_t is signed, so an offset above its maximum, such as 2^63 with a 64-bit off_t, is refused
  // before the cast could make it negative.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return fail(system_error_text(EINVAL));
  }
  if (::lseek(state_->fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return fail(last_error_text());
  }
  return {};
}

Status InputFile::read_exact(unsigned char* buffer, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(state_->fd.get(), buffer, size);
    if (n < 0) {
      // An interrupted read copied nothing, so it is retried with the same buffer and size.
      if (errno == EINTR) continue;
      return fail(last_error_text());
    }
    // End of file came first: asking 4096 bytes at offset 1000 of a 3000-byte file reads 2000,
    // then 0.
    if (n == 0) return fail("failed to fill whole buffer");
    buffer += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// The descriptor is examined, so this describes the file being read even if its path now names
// another.
Result<FileIdentity> InputFile::identity() const {
  struct stat st{};
  if (::fstat(state_->fd.get(), &st) != 0) return fail(last_error_text());
  return posix::identity_of(st);
}

}  // namespace qel::platform
