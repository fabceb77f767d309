/*
 * Runs the scanner lookup and the scan against shell scripts that stand in for MpCmdRun.exe inside
 * temporary folders. The lookup takes its two root folders as arguments, so a test can build a
 * tree, point at it and check which scanner is chosen. A scan's verdict comes from the script's
 * exit code, and the record file shows how the script was called.
 */
#include "post/defender.h"

#include <gtest/gtest.h>

#include "support/programs.h"

namespace wendrill_core {
namespace {

namespace fs = std::filesystem;
using wendrill_test::read_file;
using wendrill_test::TempDir;

// A fake scanner that records who it is and its arguments, then exits with
// `code`.
fs::path fake_scanner(const fs::path& dir, const fs::path& record, int code) {
  fs::create_directories(dir);
  auto path = dir / "MpCmdRun.exe";
  // The first echo truncates the record and the loop appends, one argument per line. Verdicts
  // reuses one record for four runs and so reads only the latest.
  wendrill_test::write_script(path, "echo \"$0\" > '" + record.string() +
                                        "'\n"
                                        "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                        record.string() +
                                        "'; done\n"
                                        "exit " +
                                        std::to_string(code) + "\n");
  return path;
}

fs::path platform(const TempDir& t) { return t / "ProgramData/Microsoft/Windows Defender/Platform"; }

TEST(DefenderScan, FindsTheNewestPlatformByTextOrder) {
  TempDir t;
  auto record = t / "record";
  fake_scanner(platform(t) / "4.18.2302.7-0", record, 0);
  auto newest = fake_scanner(platform(t) / "4.18.24090.11-0", record, 0);
  ScannerLookup lookup{(t / "ProgramData").string(), (t / "ProgramFiles").string()};
  EXPECT_EQ(find_mpcmdrun(lookup), newest);

  // Names compare as text, not as version numbers: "4.18.9" beats "4.18.10" because '9' sorts
  // after '1'. "4.18.99" sorts higher still but is passed over, having no scanner inside.
  TempDir u;
  auto nine = fake_scanner(platform(u) / "4.18.9", record, 0);
  fake_scanner(platform(u) / "4.18.10", record, 0);
  fs::create_directories(platform(u) / "4.18.99");  // no scanner inside
  EXPECT_EQ(find_mpcmdrun({(u / "ProgramData").string(), std::nullopt}), nine);

  // A platform folder without a scanner does not end the search; the one under ProgramFiles is
  // used.
  TempDir v;
  auto program_files = fake_scanner(v / "ProgramFiles/Windows Defender", record, 0);
  fs::create_directories(platform(v) / "4.18.1");
  EXPECT_EQ(find_mpcmdrun({(v / "ProgramData").string(), (v / "ProgramFiles").string()}), program_files);
  EXPECT_FALSE(find_mpcmdrun({std::nullopt, std::nullopt}));
  EXPECT_FALSE(find_mpcmdrun({(v / "nowhere").string(), (v / "nowhere").string()}));
}

TEST(DefenderScan, Verdicts) {
  TempDir t;
  auto record = t / "record";
  // Spaces and parentheses in the name show that the path reaches the scanner as one argument.
  auto file = t / "my file (1).iso";
  wendrill_test::write_file(file, "data");
  struct Case {
    int exit_code;
    ScanVerdict verdict;
  } cases[] = {
      {0, ScanVerdict::Clean}, {2, ScanVerdict::Threat}, {1, ScanVerdict::Unavailable}, {3, ScanVerdict::Unavailable}};
  // Exit code 0 means clean and 2 a threat; other codes say nothing about the file, so they must
  // not read as clean.
  for (const auto& c : cases) {
    TempDir tree;
    auto scanner = fake_scanner(tree / "ProgramFiles/Windows Defender", record, c.exit_code);
    EXPECT_EQ(defender_scan(file, {std::nullopt, (tree / "ProgramFiles").string()}), c.verdict) << c.exit_code;
    EXPECT_EQ(read_file(record),
              scanner.string() + "\n-Scan\n-ScanType\n3\n-DisableRemediation\n-File\n" + file.string() + "\n");
  }
  EXPECT_EQ(scan_state_text(ScanVerdict::Clean), "clean");
  EXPECT_EQ(scan_state_text(ScanVerdict::Threat), "threat");
  EXPECT_EQ(scan_state_text(ScanVerdict::Unavailable), "unavailable");
}

TEST(DefenderScan, UnavailableWithoutScanner) {
  TempDir t;
  auto file = t / "f";
  wendrill_test::write_file(file, "x");
  EXPECT_EQ(defender_scan(file, {(t / "ProgramData").string(), (t / "ProgramFiles").string()}),
            ScanVerdict::Unavailable);
  // A scanner that cannot be started (not executable) is unavailable too.
  fs::create_directories(t / "ProgramFiles/Windows Defender");
  wendrill_test::write_file(t / "ProgramFiles/Windows Defender/MpCmdRun.exe", "not a program");
  EXPECT_EQ(defender_scan(file, {std::nullopt, (t / "ProgramFiles").string()}), ScanVerdict::Unavailable);
  // On this system the variables are normally unset.
  unsetenv("ProgramData");
  unsetenv("ProgramFiles");
  // Without a lookup argument the folders come from the environment, so both variables are cleared
  // first to keep a scanner on the test machine out of the result.
  EXPECT_EQ(defender_scan(file), ScanVerdict::Unavailable);
}

TEST(DefenderScan, EntryPathsOfAFolder) {
  TempDir t;
  fs::create_directories(t / "a");
  wendrill_test::write_file(t / "b", "");
  auto entries = dir_entry_paths(t.path());
  // Directory iteration has no promised order.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<fs::path>{t / "a", t / "b"}));
  EXPECT_TRUE(dir_entry_paths(t / "missing").empty());
}

}  // namespace
}  // namespace wendrill_core
