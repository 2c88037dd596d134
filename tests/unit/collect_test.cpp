// Collection of the files of a transfer over real folder trees.
#include "upload/collect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collect_fixture.h"
#include "platform/platform.h"
#include "support/build.h"
#include "support/system.h"

namespace qel::test {
namespace {

TEST_F(Collect, SortsByCodePointAndExpandsSubFoldersInPlace) {
  file("Photos/b.jpg", "bb");
  file("Photos/A.txt", "a");
  file("Photos/2024/a.jpg", "aaa");
  file("Photos/B.txt");
  file("Photos/10.txt");
  file("Photos/9.txt");
  file("Photos/z");
  file("Photos/\xc3\xa9");  // é sorts after every ASCII letter
  file("Photos/a.md");      // not "a.txt": on Windows that is the same file as "A.txt"
  std::vector<std::string> warnings;
  // Only the named folder is passed; its sub-folder "2024" and that folder's file are found by the
  // walk.
  auto files = collect_files({root_ / "Photos"}, warnings);
  ASSERT_TRUE(files) << files.error();
  // Code-point order puts digits before upper case and upper case before lower case, so "10.txt"
  // precedes "9.txt" and "A.txt" precedes "a.md". The sub-folder "2024" sorts between "10.txt" and
  // "9.txt", and its file is listed right there. Each name joins the path below the named folder's
  // parent with "_".
  EXPECT_EQ(names(*files),
            (std::vector<std::string>{"Photos_10.txt", "Photos_2024_a.jpg", "Photos_9.txt",
                                      "Photos_A.txt", "Photos_B.txt", "Photos_a.md",
                                      "Photos_b.jpg", "Photos_z", "Photos_\xc3\xa9"}));
  // The second entry is the nested file: its name is flattened, but its path is the real one on
  // disk, and its size is the three bytes written.
  EXPECT_EQ((*files)[1].path, root_ / "Photos" / "2024" / "a.jpg");
  EXPECT_EQ((*files)[1].size, 3u);
  EXPECT_TRUE(warnings.empty());
}

TEST_F(Collect, NamesAndPathsFollowThePathAsNamed) {
  const fs::path a = file("docs/report.pdf", "pdf");
  // "X/a_b/c" and "X/a/b_c" both flatten to "X_a_b_c"; "a" sorts before "a_b" because it is a
  // prefix of it, so the file under "a" comes first.
  file("X/a_b/c");
  file("X/a/b_c");
  std::vector<std::string> warnings;
  // A trailing separator gets no second one; a file named twice is sent twice; names that
  // coincide are left as they are. Below the path as named, the platform's separator.
  const std::string root = platform::name_bytes(root_);
  const std::string sep(build::separator);
  // The folder is given as text with a trailing "/", and the same file is named first and last;
  // the output keeps that order, with the folder's two files in the middle.
  auto files = collect_files({a, platform::path_from_text(root + "/X/"), a}, warnings);
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 4u);
  EXPECT_EQ(names(*files),
            (std::vector<std::string>{"report.pdf", "X_a_b_c", "X_a_b_c", "report.pdf"}));
  EXPECT_EQ((*files)[0].path, a);
  // The path keeps the "/X/" text as it was named; only the part the walk added uses the platform
  // separator.
  EXPECT_EQ(platform::name_bytes((*files)[1].path), root + "/X/a" + sep + "b_c");
  EXPECT_EQ(platform::name_bytes((*files)[2].path), root + "/X/a_b" + sep + "c");
  EXPECT_EQ((*files)[0].size, 3u);
}

TEST_F(Collect, EmptyFilesAreSkippedWithWarnings) {
  folder("Hollow/empty-sub");
  file("Hollow/empty.txt", "");
  file("Hollow/sub/also-empty", "");
  std::vector<std::string> warnings;
  // The empty sub-folder yields neither an entry nor a warning; it sorts before "empty.txt"
  // because '-' precedes '.'.
  auto files = collect_files({root_ / "Hollow"}, warnings);
  ASSERT_FALSE(files);
  // With every file skipped, nothing remains, so the call fails instead of returning an empty
  // list, and the warnings are still filled in.
  EXPECT_EQ(files.error(), "no files to send");
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "skipped empty file: " + platform::path_text(root_ / "Hollow" / "empty.txt"),
                "skipped empty file: " +
                    platform::path_text(root_ / "Hollow" / "sub" / "also-empty")}));

  // An empty file named directly is skipped under the path as named.
  warnings.clear();
  const fs::path empty = file("alone.txt", "");
  const fs::path full = file("full.txt", "data");
  files = collect_files({empty, full}, warnings);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(names(*files), std::vector<std::string>{"full.txt"});
  EXPECT_EQ((*files)[0].size, 4u);
  // The warning shows the path exactly as it was passed.
  EXPECT_EQ(warnings, std::vector<std::string>{"skipped empty file: " + platform::path_text(empty)});
}

TEST_F(Collect, DotTakesTheCurrentFoldersName) {
  file("Current/here.txt");
  const fs::path before = fs::current_path();
  // The walk is given the relative path "."; the name prefix comes from the folder that "."
  // resolves to.
  fs::current_path(root_ / "Current");
  std::vector<std::string> warnings;
  auto files = collect_files({"."}, warnings);
  // Restored before any assertion, since a failing ASSERT returns at once and would leave later
  // tests running in this folder.
  fs::current_path(before);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(names(*files), std::vector<std::string>{"Current_here.txt"});
  // The path stays relative, "." plus the file name, and is not resolved to the absolute folder.
  EXPECT_EQ((*files)[0].path, fs::path("./here.txt"));
}

// Every level keeps a sub-folder for later while the walk goes deeper first, more levels
// than the walk keeps open at once; the folders it had to close are found again.
TEST_F(Collect, ManyLevelsWithSubFoldersStillToCome) {
  constexpr int LEVELS = 45;
  fs::path level = "Comb";
  std::vector<std::string> expected;
  std::string prefix = "Comb";
  for (int k = 0; k < LEVELS; ++k) {
    // Level k holds a "b" folder with one file and an "a" folder leading to level k+1. Because "a"
    // sorts before "b", deeper files come first, e.g. "Comb_a_b_f" before "Comb_b_f"; hence each
    // new name is inserted at the front.
    file_at(level / "b" / "f");
    expected.insert(expected.begin(), prefix + "_b_f");
    level /= "a";
    prefix += "_a";
  }
  // The last "a" is created empty, so the deepest level also has a folder to enter, one that holds
  // nothing.
  fs::create_directories(root_ / level);
  std::vector<std::string> warnings;
  auto files = collect_files({root_ / "Comb"}, warnings);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(names(*files), expected);
  // Checks that the paths built for folders found again still lead to the real files.
  for (const auto& f : *files) EXPECT_TRUE(fs::is_regular_file(f.path)) << f.path;
}

TEST_F(Collect, NamesThatAreNotValidUnicode) {
  if (system::under_wine()) {
    GTEST_SKIP() << "Wine cannot create a file whose name holds an unpaired surrogate";
  }
  const std::string bad = std::string(build::invalid_text) + ".bin";
  // The raw path is kept to compare its bytes with the stored one below.
  const fs::path raw = file("Raw/" + bad, "1");
  file("Raw/z.bin", "2");
  std::vector<std::string> warnings;
  auto files = collect_files({root_ / "Raw"}, warnings);
  ASSERT_TRUE(files) << files.error();
  // Sorted by the stored name's lossless form; shown with U+FFFD, read from the raw path.
  EXPECT_EQ(names(*files), (std::vector<std::string>{"Raw_z.bin", "Raw_\xef\xbf\xbd.bin"}));
  // Compared as raw bytes, the stored path is the one the file was made with, so the file can
  // still be opened whatever name is shown.
  EXPECT_EQ(platform::name_bytes((*files)[1].path), platform::name_bytes(raw));
  EXPECT_EQ((*files)[1].size, 1u);
}

TEST_F(Collect, LimitOfOneHundredFiles) {
  // Exactly 100 files is still allowed.
  for (int i = 0; i < 100; ++i) file("Hundred/f" + std::to_string(1000 + i));
  std::vector<std::string> warnings;
  auto files = collect_files({root_ / "Hundred"}, warnings);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(files->size(), 100u);

  // The 101st file of a walk ends it at once, with the text without a count.
  file("Hundred/f1100");
  // Two more files, one of them nested, make 102.
  file("Hundred/g/nested");
  // "missing" does not exist, yet the error is the limit text: the walk of the first path stops at
  // its 101st file, before the second path is looked at.
  files = collect_files({root_ / "Hundred", root_ / "missing"}, warnings);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), TOO_MANY);

  // Files named directly are counted at the end, after every path was looked at.
  std::vector<fs::path> paths;
  // i % 100 names each of the 100 files once and the first 50 a second time; duplicates count, so
  // the reported total is 150.
  for (int i = 0; i < 150; ++i) paths.push_back(root_ / "Hundred" / ("f" + std::to_string(1000 + i % 100)));
  files = collect_files(paths, warnings);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(),
            "too many files: 150 (a transfer can have at most 100; archive the folder first)");
  // No file in any of these calls is empty, so the list shared by all three calls stays empty.
  EXPECT_TRUE(warnings.empty());
}

TEST_F(Collect, WalkAfterTooManyNamedFilesFailsAtItsFirstEntryThatIsNotALink) {
  std::vector<fs::path> paths;
  // 101 named files, one over the limit.
  for (int i = 0; i < 101; ++i) paths.push_back(file("many/f" + std::to_string(i)));
  struct Case {
    const char* name;
    std::string expected;
    std::size_t warnings;
  };
  // EmptySub holds only an empty sub-folder; EmptyFile holds only an empty file.
  folder("EmptySub/sub");
  file("EmptyFile/e", "");
  // Both cases fail with the limit text without a count; only the empty file leaves a skip
  // warning, and that warning is still recorded.
  const Case cases[] = {
      {"EmptySub", TOO_MANY, 0},
      {"EmptyFile", TOO_MANY, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> warnings;
    // A fresh copy for each case, so one case's folder is never added to the other case's list.
    std::vector<fs::path> all = paths;
    all.push_back(root_ / c.name);
    auto files = collect_files(all, warnings);
    ASSERT_FALSE(files) << c.name;
    EXPECT_EQ(files.error(), c.expected) << c.name;
    EXPECT_EQ(warnings.size(), c.warnings) << c.name;
  }
}

TEST_F(Collect, RecordsWhichFileEachEntryIsAsItsOpenFileReportsIt) {
  const fs::path named = file("named.bin", "named");
  file("box/listed.bin", "listed");
  std::vector<std::string> warnings;
  auto files = collect_files({named, root_ / "box"}, warnings);
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 2u);
  for (const FileEntry& entry : *files) {
    auto open = platform::InputFile::open(entry.path);
    ASSERT_TRUE(open) << open.error();
    const auto now = open->identity();
    ASSERT_TRUE(now) << now.error();
    // Each entry's recorded identity equals what a later open of its path reports, and the
    // identity's size matches the entry's size.
    EXPECT_TRUE(*now == entry.identity) << entry.name;
    EXPECT_EQ(entry.identity.size, entry.size) << entry.name;
  }
  EXPECT_NE((*files)[0].identity.file, (*files)[1].identity.file) << "two files, two identities";
}

TEST_F(Collect, AnIdentityDiffersOnceTheFileIsReplacedOrRewritten) {
  struct Case {
    const char* what;
    void (*before)(const fs::path&);  // before it is collected
    void (*after)(const fs::path&);   // between collection and the open
    bool same;
  };
  const auto nothing = [](const fs::path&) {};
  const Case cases[] = {
      {"unchanged", nothing, nothing, true},
      {"unchanged, with whole-second times", whole_second_times, nothing, true},
      {"replaced by a file of the same size and time", nothing, replace_with_same_size, false},
      {"rewritten in place with a new time", nothing, rewrite_in_place, false},
      {"rewritten in place, whole-second times", whole_second_times, rewrite_in_place, false},
  };
  for (const auto& c : cases) {
    // Each case writes f.bin afresh with the same 19 bytes.
    const fs::path path = file("f.bin", "the collected bytes");
    c.before(path);
    // Taken before `after` runs, so the comparison below shows whether that change is seen.
    const auto collected = platform::stat_path(path);
    ASSERT_TRUE(collected) << collected.error();
    c.after(path);
    auto open = platform::InputFile::open(path);
    ASSERT_TRUE(open) << open.error();
    const auto now = open->identity();
    ASSERT_TRUE(now) << now.error();
    // The replacement keeps both size and time, so the difference must come from which file it is.
    // The in-place rewrite moves the time by 5 seconds, which whole-second times still show.
    EXPECT_EQ(*now == collected->identity, c.same) << c.what;
  }
}

TEST_F(Collect, FailuresNameThePath) {
  file("ok.txt");
  std::vector<std::string> warnings;
  // ok.txt exists, so the failure comes from the second path.
  auto files = collect_files({root_ / "ok.txt", root_ / "nope"}, warnings);
  ASSERT_FALSE(files);
  // The message is the path's text, ": ", then the system's text for that error code.
  EXPECT_EQ(files.error(), platform::path_text(root_ / "nope") + ": " + platform::system_error_text(2));
}

TEST_F(Collect, WalkOfSomethingThatIsNoFolderFailsWithItsPath) {
  const fs::path p = file("plain.txt");
  std::vector<FileEntry> files;
  std::vector<std::string> warnings;
  // walk_folder is called directly on a regular file, with the prefix "plain".
  const auto walked = walk_folder(p, "plain", files, warnings);
  ASSERT_FALSE(walked);
  const auto opened = platform::Folder::open(p);
  ASSERT_FALSE(opened);
  // The walk's error is the folder open's own error, prefixed with the path text.
  EXPECT_EQ(walked.error(), platform::path_text(p) + ": " + opened.error());
}

}  // namespace
}  // namespace qel::test
