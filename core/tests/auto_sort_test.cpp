/*
 * Checks how a file name is matched to a sort rule and how the file is then put into that rule's
 * folder. The first test runs a table of names against rule lists and touches no disk. The second
 * calls file_by_type on real files in temporary folders, and its steps build on what earlier ones
 * left there, so their order matters. An empty result means the file was not filed.
 */
#include "post/auto_sort.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace wendrill_core {
namespace {

namespace fs = std::filesystem;

TEST(AutoSort, FolderByExtension) {
  const auto defaults = default_sort_rules();
  // The added rule stands behind the defaults and both claim mp4: the earlier one wins, so
  // movie.mp4 still goes to Videos, while report.final, which no default claims, reaches Mine.
  auto with_user_mp4 = defaults;
  with_user_mp4.push_back(make_sort_rule("Mine", "Mine", {"mp4", "final"}));
  // Leading dots and case in a rule's extension do not count, so "..MKV" matches film.mkv. "..."
  // shrinks to the empty extension, which matches "odd." but gives that name no folder under the
  // defaults.
  const std::vector<SortRule> dotted{make_sort_rule("Dots", "Dotted", {"..MKV"}),
                                     make_sort_rule("Empty", "Bare", {"..."})};
  struct Case {
    const std::vector<SortRule>* rules;
    const char* name;
    std::optional<std::string> folder;
  } cases[] = {
      {&defaults, "Clip.MP4", "Videos"},
      {&defaults, "song.Flac", "Music"},
      {&defaults, "setup.exe", "Programs"},
      {&defaults, "backup.tar.gz", "Archives"},
      {&defaults, "report.final", std::nullopt},
      {&defaults, ".mp4", std::nullopt},
      {&defaults, "README", std::nullopt},
      {&defaults, "odd.", std::nullopt},
      {&defaults, "", std::nullopt},
      {&defaults, "..", std::nullopt},
      {&defaults, "sub/dir/photo.JPEG", "Pictures"},
      {&with_user_mp4, "movie.mp4", "Videos"},
      {&with_user_mp4, "report.final", "Mine"},
      {&dotted, "film.mkv", "Dotted"},
      {&dotted, "odd.", "Bare"},
  };
  for (const auto& c : cases) EXPECT_EQ(find_sort_folder(*c.rules, c.name), c.folder) << c.name;
  EXPECT_EQ(find_sort_folder({}, "a.mp4"), std::nullopt);
}

TEST(AutoSort, FilesIntoTheFolderWithoutReplacing) {
  wendrill_test::TempDir t;
  const auto rules = default_sort_rules();
  wendrill_test::write_file(t / "Movie.MKV", "first");
  auto first = file_by_type(rules, t.path(), t / "Movie.MKV", "Movie.MKV");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, t / "Videos/Movie.MKV");

  // The same name arrives again while Videos/Movie.MKV is taken: the number goes before the
  // extension, and both contents must survive.
  wendrill_test::write_file(t / "Movie.MKV", "second");
  auto second = file_by_type(rules, t.path(), t / "Movie.MKV", "Movie.MKV");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, t / "Videos/Movie (1).MKV");
  EXPECT_EQ(wendrill_test::read_file(t / "Videos/Movie.MKV"), "first");
  EXPECT_EQ(wendrill_test::read_file(*second), "second");

  // An absolute rule folder is used as it is.
  wendrill_test::TempDir elsewhere;
  std::vector<SortRule> absolute{make_sort_rule("Abs", (elsewhere / "Iso").string(), {"iso"})};
  wendrill_test::write_file(t / "disk.iso", "iso");
  EXPECT_EQ(file_by_type(absolute, t.path(), t / "disk.iso", "disk.iso"), elsewhere / "Iso/disk.iso");

  // No rule, no download folder, or a folder that cannot be made: the file stays.
  wendrill_test::write_file(t / "notes.xyz", "n");
  EXPECT_FALSE(file_by_type(rules, t.path(), t / "notes.xyz", "notes.xyz"));
  wendrill_test::write_file(t / "a.pdf", "p");
  EXPECT_FALSE(file_by_type(rules, std::nullopt, t / "a.pdf", "a.pdf"));
  // A regular file stands in as the download folder; no directory can be made beneath it, so a.pdf
  // has to remain.
  wendrill_test::write_file(t / "blocker", "");
  EXPECT_FALSE(file_by_type(rules, t / "blocker", t / "a.pdf", "a.pdf"));
  EXPECT_TRUE(fs::exists(t / "a.pdf"));
  EXPECT_TRUE(fs::exists(t / "notes.xyz"));

  // A relative folder that goes up out of the download folder: the file stays.
  fs::create_directories(t / "dl");
  wendrill_test::write_file(t / "dl/a.pdf", "p");
  // From dl, this path enters Docs, climbs two levels and ends at escape beside dl, which is where
  // the last check looks.
  std::vector<SortRule> escaping{make_sort_rule("Up", "Docs/../../escape", {"pdf"})};
  EXPECT_FALSE(file_by_type(escaping, t / "dl", t / "dl/a.pdf", "a.pdf"));
  EXPECT_TRUE(fs::exists(t / "dl/a.pdf"));
  EXPECT_FALSE(fs::exists(t / "escape"));
}

}  // namespace
}  // namespace wendrill_core
