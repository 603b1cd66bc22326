/*
 * Tests that an atomic write either replaces the whole target or leaves it as it was. The writer
 * fills a temporary file beside the target and renames it into place, and its error names the step
 * that failed: Folder, Write or Replace. The tests look at content, permission bits and the folder
 * listing, the last to show that no temporary remains.
 */
#include "core/atomic_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace taloma::core {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so callers that must tell missing from
// empty have to make sure the file exists.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Directory iteration has no defined order; sort the result before comparing more than one name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Keeps the permission bits along with set-id and sticky bits, and gives 0 if the file cannot be
// examined.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(AtomicFile, ModeComesFromCreationWhateverTheUmask) {
  test::TempHome home;
  const fs::path file = home.root() / "deep" / "er" / "file.json";
  // The umask belongs to the whole process, so it is put back before the assertions, which could
  // leave the test early. Under 0077 an explicit 0644 must still come out as 0644, while the
  // default 0666 is reduced to 0600.
  const mode_t old = ::umask(0077);
  auto exact = write_file_atomically(file, "one", {.mode = 0644, .create_parents = true});
  auto plain = write_file_atomically(home.root() / "plain.json", "two");
  ::umask(old);
  ASSERT_TRUE(exact) << exact.error().reason();
  ASSERT_TRUE(plain) << plain.error().reason();
  EXPECT_EQ(read_text(file), "one");
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_EQ(mode_of(home.root() / "plain.json"), 0600u);  // 0666 less the umask
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"file.json"});
}

TEST(AtomicFile, FailureLeavesTheOldContentAndNoTemporary) {
  test::TempHome home;
  const fs::path dir = home.root() / "d";
  const fs::path file = dir / "state.json";
  ASSERT_TRUE(write_file_atomically(file, "old"));

  // The rename fails: a folder stands where the new file would go.
  const fs::path blocked = dir / "blocked";
  // The rename cannot put a regular file over a folder, so the failure comes after the temporary
  // was written. That makes this the case that proves the clean-up.
  fs::create_directories(blocked / "inside");
  auto replaced = write_file_atomically(blocked, "new");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().step, AtomicWriteError::Step::Replace);
  EXPECT_FALSE(replaced.error().temporary.empty());
  EXPECT_FALSE(fs::exists(replaced.error().temporary));

  // No folder can be made above the target.
  auto no_folder = write_file_atomically(file / "below" / "x.json", "new");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().step, AtomicWriteError::Step::Folder);
  // With create_parents off the missing folder is not noticed until the temporary is opened, so
  // the step is Write and the reason is ENOENT.
  auto no_create = write_file_atomically(dir / "missing" / "x.json", "new", {.mode = std::nullopt, .create_parents = false});
  ASSERT_FALSE(no_create);
  EXPECT_EQ(no_create.error().step, AtomicWriteError::Step::Write);
  EXPECT_EQ(no_create.error().reason(), std::string(std::strerror(ENOENT)));

  EXPECT_EQ(read_text(file), "old");
  auto names = names_in(dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"blocked", "state.json"}));
}

TEST(AtomicFile, ConcurrentWritersNeverShowAHalfFile) {
  test::TempHome home;
  const fs::path file = home.root() / "shared.json";
  // Large enough that a torn write would be seen.
  std::vector<std::string> contents;
  // Each content is 65536 copies of one letter, so a mixture of two writers or a shortened file
  // matches none of the six.
  for (char c : std::string("abcdef")) contents.emplace_back(std::size_t{1} << 16, c);
  // The file must exist before the reader starts, because a missing file reads as empty and would
  // be counted as torn.
  ASSERT_TRUE(write_file_atomically(file, contents[0]));

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const std::string seen = read_text(file);
      if (std::find(contents.begin(), contents.end(), seen) == contents.end()) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (const auto& text : contents) {
    writers.emplace_back([&, text] {
      for (int i = 0; i < 30; ++i) {
        if (!write_file_atomically(file, text)) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set only after all writers have been joined, so the reader keeps checking during every
  // replacement.
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(names_in(home.root()).size(), 6u);  // the file and the five folders of the home
}

// Only names are computed here; the folder need not exist. Staying in the target's folder keeps
// the later rename within one file system, and distinct names keep concurrent writers off each
// other's temporaries.
TEST(AtomicFile, TemporarySiblingsAreDistinctAndBesideTheTarget) {
  const fs::path target = "/some/folder/secure-store.json";
  const fs::path a = temporary_sibling(target);
  const fs::path b = temporary_sibling(target);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), target.parent_path());
  EXPECT_TRUE(a.filename().string().starts_with("secure-store."));
  EXPECT_EQ(a.extension(), ".tmp");
}

}  // namespace
}  // namespace taloma::core
