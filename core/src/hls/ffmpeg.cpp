/*
 * Finds an ffmpeg binary and runs it to its end as a child process. The environment is read into
 * an FfmpegLookup first, and the search then depends on that value and the file system alone. Both
 * ways of running report plain success or failure, and run_ffmpeg_into adds the removal of the
 * output when the run fails.
 */
#include "hls/ffmpeg.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "runtime/child_process.h"

namespace wendrill_core {
namespace {

constexpr const char* kProgramName = "ffmpeg";
// ffmpeg and the scanner run until they end; ten years stands for that.
constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::hours(24 * 365 * 10);

// A value that is not valid UTF-8 counts as unset.
bool is_valid_utf8(std::string_view s) {
  // The lead byte gives the length and the top bits, and each following byte adds six more: E2 82
  // AC goes 0x2, 0x82, 0x20AC.
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t extra;
    unsigned cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence needs extra + 1 bytes; this keeps s[i + k] inside the string when the last one is
    // cut off.
    if (s.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The smallest code point each length may hold: C0 80 decodes to 0, below 0x80, so it is
    // refused as overlong. Surrogates are refused too.
    static constexpr unsigned kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Folders often carry the execute bit as well, so access alone would accept one named ffmpeg.
bool is_executable_file(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return false;
  return access(p.c_str(), X_OK) == 0;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

FfmpegLookup ffmpeg_lookup_from_environment() {
  FfmpegLookup l;
  l.env_value = env("WENDRILL_FFMPEG");
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) l.exe_dir = exe.parent_path();
  l.path_var = env("PATH");
  return l;
}

std::optional<std::filesystem::path> find_ffmpeg(const FfmpegLookup& lookup) {
  // A value that names no executable file is passed over, and the search goes on beside the
  // program and then along PATH.
  if (lookup.env_value && !lookup.env_value->empty() && is_valid_utf8(*lookup.env_value)) {
    std::filesystem::path p(*lookup.env_value);
    if (is_executable_file(p)) return p;
  }
  if (lookup.exe_dir) {
    auto p = *lookup.exe_dir / kProgramName;
    if (is_executable_file(p)) return p;
  }
  if (lookup.path_var) {
    std::string_view rest = *lookup.path_var;
    for (;;) {
      size_t colon = rest.find(':');
      // Without a colon the length is npos, which takes the rest, so the last entry is tried
      // before the loop ends.
      std::string_view entry = rest.substr(0, colon);
      // Empty and relative entries would search the working folder.
      if (!entry.empty() && entry.front() == '/') {
        auto p = std::filesystem::path(entry) / kProgramName;
        if (is_executable_file(p)) return p;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_ffmpeg() { return find_ffmpeg(ffmpeg_lookup_from_environment()); }

// Counts on from the three standard streams: index 0 is /proc/self/fd/3, index 1 is
// /proc/self/fd/4.
std::string passed_fd_path(std::size_t index) { return "/proc/self/fd/" + std::to_string(3 + index); }

bool run_ffmpeg(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
                const FfmpegCancelled& cancelled, const std::vector<int>& passed) {
  if (cancelled && cancelled()) return false;
  std::vector<std::string> argv{"-y", "-loglevel", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.timeout = kNoTimeLimit;
  options.kill_grace = std::chrono::seconds(3);
  options.max_capture = 64 * 1024;
  options.cancelled = cancelled;
  options.passed_fds = passed;
  auto run = run_program(ffmpeg, argv, options);
  return run.ok() && run->exit_code() == 0;
}

bool run_ffmpeg_into(const std::filesystem::path& ffmpeg, std::vector<std::string> args,
                     const std::filesystem::path& output, const FfmpegCancelled& cancelled) {
  // ffmpeg applies options to the output named after them, so the path must come last.
  args.push_back(output.string());
  bool ok = run_ffmpeg(ffmpeg, args, cancelled);
  // A cancel before the start lands here too, so a file already at `output` is removed even though
  // ffmpeg never ran.
  if (!ok) {
    std::error_code ec;
    std::filesystem::remove(output, ec);
  }
  return ok;
}

}  // namespace wendrill_core
