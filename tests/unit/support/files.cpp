/*
 * Gives tests raw-byte file writing and reading and a private temporary folder. TempFolder draws
 * random names under the system temporary folder until create_directory makes a new one, then
 * restricts it to its owner and hands out paths below it. Its destructor calls remove_tree. That
 * tries a plain remove_all, and only if that fails restores owner access through give_access_back
 * and tries again. folder_entries opens a folder through the platform layer and passes its error
 * on unchanged.
 */
#include "support/files.h"

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "platform/platform.h"

namespace qel::test {

// Checked after close, so a failure to open, write or flush all end in the throw.
void write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + platform::path_text(path));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened leaves the stream failed, and the iterator range is then empty.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TempFolder::TempFolder() {
  // One generator per process, seeded once, so each instance draws the next name of the same
  // sequence.
  static std::mt19937_64 names{std::random_device{}()};
  const fs::path base = fs::temp_directory_path();
  // A name nobody else holds: create_directory reports whether this call made it.
  do {
    path_ = base / ("qel-test-" + std::to_string(names()));
  } while (!fs::create_directory(path_));
  // `replace` drops group and other bits, so only the owner can reach the folder.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace);
}

TempFolder::~TempFolder() { remove_tree(path_); }

fs::path TempFolder::write(std::string_view relative_text, std::string_view bytes) const {
  return write_at(platform::path_from_text(relative_text), bytes);
}

fs::path TempFolder::write_at(const fs::path& relative, std::string_view bytes) const {
  const fs::path file = path_ / relative;
  write_file(file, bytes);
  return file;
}

fs::path TempFolder::folder(std::string_view relative_text) const {
  const fs::path made = path_ / platform::path_from_text(relative_text);
  fs::create_directories(made);
  return made;
}

namespace {

// Read and write access back on every folder and file below `folder`, the folder first so
// that its entries can be listed.
void give_access_back(const fs::path& folder) {
  std::error_code ec;
  // Every error is swallowed: a folder that cannot be changed or listed just ends this walk.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // symlink_status does not follow links, so a link to a folder elsewhere is neither descended
    // into nor changed.
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) {
      give_access_back(it->path());
    } else if (!fs::is_symlink(status)) {
      fs::permissions(it->path(), fs::perms::owner_read | fs::perms::owner_write,
                      fs::perm_options::add, ec);
    }
  }
}

}  // namespace

Result<std::vector<platform::FolderEntry>> folder_entries(const fs::path& path) {
  auto opened = platform::Folder::open(path);
  if (!opened) return fail(std::move(opened).error());
  return opened->entries();
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (!ec) return;
  // The second remove_all runs only after the first failed, and its own error is not reported.
  give_access_back(path);
  fs::remove_all(path, ec);
}

}  // namespace qel::test
