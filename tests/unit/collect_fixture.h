// A temporary tree of files and folders to collect, shared by the portable and the
// system-specific collection tests, and what can happen to a file after it was collected.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.h"
#include "upload/collect.h"

namespace qel::test {

inline const std::string TOO_MANY =
    "too many files (a transfer can have at most 100; archive the folder first)";

// Puts a new file of the same size and the same modification time in the place of `path`,
// as an atomic rename does: only which file it is tells the two apart.
inline void replace_with_same_size(const fs::path& path) {
  const auto modified = fs::last_write_time(path);
  const fs::path other = path.parent_path() / "replacement.tmp";
  write_file(other, std::string(fs::file_size(path), 'N'));
  fs::last_write_time(other, modified);
  fs::rename(other, path);
}

// Writes over the last bytes of the file, which keeps its size, and moves its modification
// time on, as a later write does.
inline void rewrite_in_place(const fs::path& path) {
  const auto modified = fs::last_write_time(path);
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(-1, std::ios::end);
    file.put('N');
  }
  fs::last_write_time(path, modified + std::chrono::seconds(5));
}

// Sets the file's modification time to a whole second, as file systems with coarse times
// (FAT, some network shares) keep them.
inline void whole_second_times(const fs::path& path) {
  fs::last_write_time(path, std::chrono::floor<std::chrono::seconds>(fs::last_write_time(path)));
}

class Collect : public ::testing::Test {
 protected:
  // `relative` is text with "/" between its parts.
  fs::path file(std::string_view relative, std::string_view content = "x") {
    return folder_.write(relative, content);
  }
  fs::path file_at(const fs::path& relative, std::string_view content = "x") {
    return folder_.write_at(relative, content);
  }
  fs::path folder(std::string_view relative) { return folder_.folder(relative); }

  static std::vector<std::string> names(const std::vector<FileEntry>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.name);
    return out;
  }

  TempFolder folder_;
  const fs::path root_ = folder_.path();
};

}  // namespace qel::test
