#pragma once
// The Defender scan of a finished file: the scanner is looked for under
// ProgramData and ProgramFiles and run on one file; its exit code is the
// verdict.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendrill_core {

enum class ScanVerdict : std::uint8_t { Clean = 0, Threat = 1, Unavailable = 2 };

// "clean", "threat", "unavailable": a job's `scan_state`.
std::string_view scan_state_text(ScanVerdict verdict);
inline constexpr std::string_view kScanScanning = "scanning";

struct ScannerLookup {
  std::optional<std::string> program_data;   // ProgramData
  std::optional<std::string> program_files;  // ProgramFiles
};
ScannerLookup scanner_lookup_from_environment();

// The full paths of a folder's entries; entries that cannot be read are
// skipped, and a folder that cannot be listed has none.
std::vector<std::filesystem::path> dir_entry_paths(const std::filesystem::path& folder);

// The scanner of the greatest platform version folder (text order) that
// holds one, else the one under ProgramFiles; none when neither is there.
std::optional<std::filesystem::path> find_mpcmdrun(const ScannerLookup& lookup);
std::optional<std::filesystem::path> find_mpcmdrun();

// The scanner's arguments after its own path.
std::vector<std::string> scanner_arguments(const std::filesystem::path& file);

// Scans one file and waits for the scanner without a time limit; blocking,
// for the blocking pool. Exit 0 is Clean, 2 Threat, anything else (or no
// scanner) Unavailable.
ScanVerdict defender_scan(const std::filesystem::path& file, const ScannerLookup& lookup);
ScanVerdict defender_scan(const std::filesystem::path& file);

}  // namespace wendrill_core
