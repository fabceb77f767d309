#pragma once
// Finding the ffmpeg program and running it with an argument list.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wendrill_core {

// Where ffmpeg is looked for, in this order: the WENDRILL_FFMPEG value, the
// folder of the running executable, then each absolute PATH folder.
struct FfmpegLookup {
  std::optional<std::string> env_value;  // WENDRILL_FFMPEG
  std::optional<std::filesystem::path> exe_dir;
  std::optional<std::string> path_var;  // PATH
};

// The lookup from this process's environment and /proc/self/exe.
FfmpegLookup ffmpeg_lookup_from_environment();

// The first candidate that is an executable regular file (a link is followed).
std::optional<std::filesystem::path> find_ffmpeg(const FfmpegLookup& lookup);
std::optional<std::filesystem::path> find_ffmpeg();

// Asked about every 100 ms while ffmpeg runs; true stops it (TERM, then
// KILL), for a job that was cancelled or removed.
using FfmpegCancelled = std::function<bool()>;

// Runs ffmpeg with "-y", "-loglevel", "error" and then `args`; blocks until
// it ends, without a time limit. True only for exit code 0; a stopped run
// gives false.
// `passed`: descriptors ffmpeg gets as 3, 4, … (passed_fd_path names them), so that it
// reads and writes the files and folders the caller holds, whatever their paths now lead to.
bool run_ffmpeg(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
                const FfmpegCancelled& cancelled = {}, const std::vector<int>& passed = {});

// The path by which ffmpeg reaches the `index`th passed descriptor: "/proc/self/fd/3" for 0.
std::string passed_fd_path(std::size_t index);

// run_ffmpeg whose last argument is `output`, a name the caller has
// reserved; when the run fails the output is removed, so a failed merge
// leaves nothing half-written behind.
bool run_ffmpeg_into(const std::filesystem::path& ffmpeg, std::vector<std::string> args,
                     const std::filesystem::path& output, const FfmpegCancelled& cancelled = {});

}  // namespace wendrill_core
