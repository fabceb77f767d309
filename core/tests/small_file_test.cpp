// The small files kept beside a download: read only from a regular file at the path itself,
// replaced whole and never through a link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/small_file.h"
#include "support/temp_dir.h"

namespace wendrill_core {
namespace {

namespace fs = std::filesystem;
using wendrill_test::read_file;
using wendrill_test::TempDir;
using wendrill_test::write_file;

// What the test puts at the path before the read. LinkToFile points at a real file with readable
// text, so a refusal there comes from the link itself and not from a missing target.
enum class There { File, LinkToFile, Pipe, Folder, Nothing };

// An absent `limit` reads without a bound. An absent `read` means the read must give nothing,
// which is not the same as an empty string: an empty file reads as "", a missing one as no value.
struct ReadCase {
  const char* name;
  There there;
  std::string text;
  std::optional<std::size_t> limit;
  std::optional<std::string> read;
};

TEST(SmallFile, ReadsOnlyARegularFileAtThePathWithinItsLimit) {
  // The limit is inclusive: 10 bytes under a limit of 10 come back whole, while 11 bytes give no
  // value at all rather than their first 10.
  const ReadCase cases[] = {
      {"a file", There::File, "job 1\nurl x\n", std::nullopt, "job 1\nurl x\n"},
      {"an empty file", There::File, "", std::nullopt, ""},
      {"a file at the limit", There::File, std::string(10, 'a'), 10, std::string(10, 'a')},
      {"a file over the limit", There::File, std::string(11, 'a'), 10, std::nullopt},
      {"a link to a file", There::LinkToFile, "job 1\n", std::nullopt, std::nullopt},
      // Read without waiting for a writer that never comes.
      {"a pipe", There::Pipe, "", std::nullopt, std::nullopt},
      {"a folder", There::Folder, "", std::nullopt, std::nullopt},
      {"nothing", There::Nothing, "", std::nullopt, std::nullopt},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, since a leftover at "place" would make the next symlink, pipe or
    // folder fail to be created.
    TempDir dir;
    const fs::path path = dir / "place";
    switch (c.there) {
      case There::File: ASSERT_TRUE(write_file(path, c.text)); break;
      case There::LinkToFile:
        ASSERT_TRUE(write_file(dir / "elsewhere", c.text));
        fs::create_symlink(dir / "elsewhere", path);
        break;
      case There::Pipe: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
      case There::Folder: fs::create_directory(path); break;
      case There::Nothing: break;
    }
    EXPECT_EQ(read_small_file(path, c.limit), c.read);
  }
}

TEST(SmallFile, ReplacesTheEntryAtThePathAndNeverWritesThroughALink) {
  TempDir dir;
  const fs::path path = dir / "sources";
  ASSERT_TRUE(write_file(dir / "elsewhere", "not ours\n"));
  fs::create_symlink(dir / "elsewhere", path);
  ASSERT_TRUE(replace_small_file(path, "source a\n"));
  // The link is gone and a regular file stands in its stead; the second replacement below then
  // runs over a plain file, so both kinds of old entry are covered.
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(read_small_file(path), "source a\n");
  EXPECT_EQ(read_file(dir / "elsewhere"), "not ours\n");
  ASSERT_TRUE(replace_small_file(path, "source b\n"));
  EXPECT_EQ(read_small_file(path), "source b\n");
  // Just "elsewhere" and "sources" may remain after two replacements.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u) << "a file written aside was left behind";

  // The parent "gone" is never created, so the write has to fail. The message names the path asked
  // for, not a temporary one beside it.
  const fs::path nowhere = dir / "gone" / "place";
  auto failed = replace_small_file(nowhere, "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_message(failed.error()),
            "io error: cannot write " + nowhere.string() + ": No such file or directory");
}

}  // namespace
}  // namespace wendrill_core
