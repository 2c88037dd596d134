// Files, folders and error texts on POSIX.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/text.h"
#include "platform/platform.h"
#include "platform/posix/unique_fd.h"

namespace qel::platform {

using posix::UniqueFd;

std::string system_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::string last_error_text() { return system_error_text(errno); }

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

std::string name_bytes(const fs::path& name) { return name.native(); }

fs::path path_from_text(std::string_view text) { return fs::path(std::string(text)); }

std::optional<fs::path> roaming_app_data() {
  // The XDG base directory rules: an absolute XDG_CONFIG_HOME, else ~/.config. Both are
  // taken as bytes, as paths are on POSIX, valid UTF-8 or not.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return fs::path(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return fs::path(home) / ".config";
  return std::nullopt;
}

Status create_folders(const fs::path& folder, bool private_access) {
  // Walk down from the first missing ancestor, creating each level.
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(system_error_text(ENOTDIR));
      break;
    }
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), private_access ? 0700 : 0777) != 0 && errno != EEXIST) {
      return fail(last_error_text());
    }
  }
  return {};
}

namespace {

// Writes all of `bytes`; the errno of the first failed write, or 0.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

Status write_regular_file(const fs::path& path, std::string_view bytes) {
  // O_NOFOLLOW refuses a link in the file's place, and O_NONBLOCK keeps a FIFO without a
  // reader (ENXIO) or a device from holding the program up; the file is emptied only once
  // it is known to be a regular one.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    0666));
  if (!fd) {
    const int code = errno;
    struct stat st{};
    if ((code == ELOOP || code == ENXIO) && ::lstat(path.c_str(), &st) == 0 &&
        !S_ISREG(st.st_mode)) {
      return fail("not a regular file");
    }
    return fail(system_error_text(code));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(last_error_text());
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (::ftruncate(fd.get(), 0) != 0) return fail(last_error_text());
  if (const int code = write_all(fd.get(), bytes); code != 0) return fail(system_error_text(code));
  if (const int code = fd.close(); code != 0) return fail(system_error_text(code));
  return {};
}

fs::path linked_file(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return path;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  fs::path target(resolved);
  std::free(resolved);
  return target;
}

Status replace_file(const fs::path& path, std::string_view bytes) {
  // The new content goes to a file of its own beside the old one, the user's alone, and
  // takes the old one's place by rename only once all of it is on the disk: a failed write
  // (a full disk) leaves the old file whole. Its name is fixed, so what an interrupted save
  // left there (a copy of the new content) is cleared here and by remove_replacement_leftover.
  // A file linked from elsewhere (a dotfiles folder) is replaced where it lies; the link stays.
  const fs::path target = linked_file(path);
  const fs::path temp = replacement_path(target);
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail(last_error_text());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(last_error_text());
  ::fchmod(fd.get(), 0600);  // exactly, whatever the umask
  int code = write_all(fd.get(), bytes);
  if (code == 0 && ::fsync(fd.get()) != 0) code = errno;
  if (const int closed = fd.close(); closed != 0 && code == 0) code = closed;
  if (code == 0 && ::rename(temp.c_str(), target.c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(temp.c_str());
    return fail(system_error_text(code));
  }
  // The folder's new entry reaches the disk too; the file is in place whatever this gives.
  const fs::path folder = target.parent_path();
  if (const UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      dir) {
    ::fsync(dir.get());
  }
  return {};
}

void remove_replacement_leftover(const fs::path& path) {
  ::unlink(replacement_path(linked_file(path)).c_str());
}

Result<std::string> read_file(const fs::path& path, std::size_t max_size) {
  // Opened without blocking, so a FIFO without a writer cannot hold the program up; a link to
  // a regular file, or a path through a linked folder, still reads.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(last_error_text());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(last_error_text());
  if (S_ISDIR(st.st_mode)) return fail(system_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(last_error_text());
  }
  const std::string too_large = "the file is larger than " + std::to_string(max_size) + " bytes";
  if (static_cast<std::uintmax_t>(st.st_size) > max_size) return fail(too_large);
  // The size can change while the file is read, and some files report none: the reading
  // itself stops one byte past the bound.
  std::string content;
  char buffer[65536];
  for (;;) {
    const std::size_t left = max_size - content.size();  // never more than the bound here
    const ssize_t n = ::read(fd.get(), buffer, left < sizeof buffer ? left + 1 : sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_error_text());
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > max_size) return fail(too_large);
  }
  return content;
}

bool path_exists(const fs::path& path, bool follow) {
  struct stat st{};
  return (follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

Status remove_file(const fs::path& path) {
  // Unlinking ignores the file's own permission bits, so a read-only file goes too.
  if (::unlink(path.c_str()) != 0) return fail(last_error_text());
  return {};
}

}  // namespace qel::platform
