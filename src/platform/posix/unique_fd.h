// An owner for file descriptors (POSIX platform files only).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qel::platform::posix {

// Owns a descriptor and closes it on every way out; a negative number is "no descriptor".
// Closing this way leaves errno as it was, so an error read after the owner goes out of
// scope is still the one that failed. Nothing here allocates: it may be used between fork
// and exec.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (valid()) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

  // Closes now and tells how it went: 0, or the errno of a failed close, which can be the
  // first word that written data did not reach the file. The descriptor is gone either way.
  int close() {
    if (!valid()) return 0;
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace qel::platform::posix
