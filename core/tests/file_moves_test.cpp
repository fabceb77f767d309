/*
 * Checks how file names are split and numbered, and that moving a file never overwrites another.
 * The move tests fill a temporary folder with taken names, move a file towards one of them, then
 * read the contents back to see that both sides are intact.
 */
#include "base/file_moves.h"

#include <gtest/gtest.h>

#include "support/programs.h"

namespace wendrill_core {
namespace {

namespace fs = std::filesystem;
using wendrill_test::read_file;
using wendrill_test::TempDir;
using wendrill_test::write_file;

// The last dot separates the extension, but a leading dot belongs to the stem. An empty extension,
// as in "odd.", differs from none at all, so the final dot is not lost.
TEST(FileMoves, NameParts) {
  struct Case {
    const char* name;
    std::optional<std::string> stem, extension;
  } cases[] = {
      {"clip.mkv", "clip", "mkv"},
      {"backup.tar.gz", "backup.tar", "gz"},
      {".mp4", ".mp4", std::nullopt},
      {"README", "README", std::nullopt},
      {"odd.", "odd", ""},
      {"", std::nullopt, std::nullopt},
      {"..", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = split_file_name(c.name);
    EXPECT_EQ(p.stem, c.stem) << c.name;
    EXPECT_EQ(p.extension, c.extension) << c.name;
  }
  EXPECT_EQ(numbered_file_name("clip", 1, std::string("mkv")), "clip (1).mkv");
  EXPECT_EQ(numbered_file_name("README", 12, std::nullopt), "README (12)");
}

TEST(FileMoves, MoveOntoATakenNameTakesTheNextFreeOne) {
  TempDir t;
  fs::create_directories(t / "Videos");
  write_file(t / "Videos/Clip.MKV", "theirs");
  write_file(t / "Videos/Clip (1).MKV", "theirs too");
  // A check that follows links would report this name as free, so the move must look at the link
  // itself.
  fs::create_symlink(t / "nowhere", t / "Videos/Clip (2).MKV");  // a dangling link is taken
  write_file(t / "Clip.MKV", "ours");

  auto moved = move_to_free_name(t / "Clip.MKV", t / "Videos", "Clip.MKV");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, t / "Videos/Clip (3).MKV");
  EXPECT_EQ(read_file(*moved), "ours");
  EXPECT_FALSE(fs::exists(t / "Clip.MKV"));
  EXPECT_EQ(read_file(t / "Videos/Clip.MKV"), "theirs");
  EXPECT_EQ(read_file(t / "Videos/Clip (1).MKV"), "theirs too");

  write_file(t / "free.txt", "x");
  // A free name is used as it is, without a number.
  EXPECT_EQ(move_to_free_name(t / "free.txt", t / "Videos", "free.txt"), t / "Videos/free.txt");
}

TEST(FileMoves, EveryNameTakenLeavesTheFileWhereItIs) {
  TempDir t;
  fs::create_directories(t / "dest");
  for (const char* n : {"a.txt", "a (1).txt", "a (2).txt"}) write_file(t / "dest" / n, "old");
  write_file(t / "a.txt", "new");
  // The limit of 2 stops the search after "a (2).txt". The free name "a (3).txt" must not be used.
  EXPECT_FALSE(move_to_free_name(t / "a.txt", t / "dest", "a.txt", 2));
  EXPECT_EQ(read_file(t / "a.txt"), "new");
  for (const char* n : {"a.txt", "a (1).txt", "a (2).txt"}) EXPECT_EQ(read_file(t / "dest" / n), "old");
  // A failing move (missing source) gives none as well.
  EXPECT_FALSE(move_to_free_name(t / "gone.txt", t / "dest", "gone.txt"));
}

TEST(FileMoves, RenameNeverReplaces) {
  TempDir t;
  write_file(t / "from", "1");
  write_file(t / "to", "2");
  EXPECT_EQ(rename_no_replace(t / "from", t / "to"), std::errc::file_exists);
  EXPECT_EQ(read_file(t / "from"), "1");
  EXPECT_EQ(read_file(t / "to"), "2");
  // The result is an error code, so false means that the rename succeeded.
  EXPECT_FALSE(rename_no_replace(t / "from", t / "new"));
  EXPECT_EQ(read_file(t / "new"), "1");
  EXPECT_FALSE(fs::exists(t / "from"));
}

}  // namespace
}  // namespace wendrill_core
