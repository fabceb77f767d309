/*
 * Finds the Defender command-line scanner, runs it on one file and turns its exit code into a
 * verdict. Two root folders, from the environment or from the caller, give a list of candidate
 * paths; the first that is a regular file is started, and the call blocks until it ends. Nothing
 * is cached, so each scan looks for the scanner again.
 */
#include "post/defender.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "runtime/child_process.h"

namespace wendrill_core {
namespace {

constexpr const char* kScannerName = "MpCmdRun.exe";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The error_code overload makes a missing or unreadable path count as "no file" instead of
// throwing.
bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

std::string_view scan_state_text(ScanVerdict verdict) {
  switch (verdict) {
    case ScanVerdict::Clean: return "clean";
    case ScanVerdict::Threat: return "threat";
    case ScanVerdict::Unavailable: return "unavailable";
  }
  return "unavailable";
}

ScannerLookup scanner_lookup_from_environment() { return {env("ProgramData"), env("ProgramFiles")}; }

std::vector<std::filesystem::path> dir_entry_paths(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return out;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

std::optional<std::filesystem::path> find_mpcmdrun(const ScannerLookup& lookup) {
  std::vector<std::filesystem::path> candidates;
  if (lookup.program_data) {
    auto platform = std::filesystem::path(*lookup.program_data) / "Microsoft" / "Windows Defender" / "Platform";
    auto entries = dir_entry_paths(platform);
    // All entries share one parent, so the order is decided by the folder name. Reversed, "4.18.2"
    // comes before "4.18.1", and the search below stops at the first hit.
    std::sort(entries.begin(), entries.end());
    std::reverse(entries.begin(), entries.end());
    for (auto& e : entries) candidates.push_back(e / kScannerName);
  }
  // Added last, so it is used only when no platform folder holds the scanner.
  if (lookup.program_files)
    candidates.push_back(std::filesystem::path(*lookup.program_files) / "Windows Defender" / kScannerName);
  for (auto& c : candidates)
    if (is_file(c)) return c;
  return std::nullopt;
}

std::optional<std::filesystem::path> find_mpcmdrun() { return find_mpcmdrun(scanner_lookup_from_environment()); }

std::vector<std::string> scanner_arguments(const std::filesystem::path& file) {
  // Scan type 3 is the custom scan, which takes the path after -File. With remediation disabled
  // the scanner reports a find but leaves the file alone, so the exit code carries the answer.
  return {"-Scan", "-ScanType", "3", "-DisableRemediation", "-File", file.string()};
}

ScanVerdict defender_scan(const std::filesystem::path& file, const ScannerLookup& lookup) {
  auto scanner = find_mpcmdrun(lookup);
  if (!scanner) return ScanVerdict::Unavailable;
  RunOptions options;
  options.timeout = std::chrono::hours(24 * 365 * 10);  // no time limit
  options.max_capture = 0;                              // nothing is read from it
  auto run = run_program(*scanner, scanner_arguments(file), options);
  // Must come before the exit code is read: a scanner that did not start, or did not exit by
  // itself, has none to judge.
  if (!run.ok() || !run->exited()) return ScanVerdict::Unavailable;
  if (run->exit_code() == 0) return ScanVerdict::Clean;
  if (run->exit_code() == 2) return ScanVerdict::Threat;
  return ScanVerdict::Unavailable;
}

ScanVerdict defender_scan(const std::filesystem::path& file) {
  return defender_scan(file, scanner_lookup_from_environment());
}

}  // namespace wendrill_core
