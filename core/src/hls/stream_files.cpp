/*
 * Builds the names, paths, ffmpeg arguments and numeric limits of a stream download from its
 * inputs alone, without touching the disk. Because the same inputs give the same name, the join
 * finds segment and initialisation files again by rebuilding their names from track and index. The
 * work folder and audio target derive from the output path, so a later run can locate them too.
 */
#include "hls/stream_files.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/file_moves.h"

namespace wendrill_core {

std::string stream_stem(std::string_view filename) {
  while (!filename.empty() && filename.back() == '/') filename.remove_suffix(1);
  // Trailing slashes are gone by now, so "a/b/" gives "b", not an empty name.
  if (size_t slash = filename.rfind('/'); slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  if (filename == ".") return "video";
  auto stem = split_file_name(filename).stem;
  if (!stem || stem->empty()) return "video";
  return *stem;
}

std::string stream_output_name(std::string_view stem, std::string_view container, unsigned n) {
  if (n == 0) return fmt::format("{}.{}", stem, container);
  return fmt::format("{} ({}).{}", stem, n, container);
}

std::filesystem::path work_folder(const std::filesystem::path& output) {
  auto p = output;
  // Appends to the whole name, keeping the extension and the parent: the join opens the output's
  // folder as this path's parent.
  p += ".parts";
  return p;
}

std::string segment_file_name(std::string_view label, std::size_t index) {
  return fmt::format("{}{:06}", label, index);
}

std::filesystem::path segment_temp_path(const std::filesystem::path& segment_file) {
  return with_extension(segment_file, "tmp");
}

std::string init_file_name(std::size_t track_index, std::size_t section) {
  if (section == 0) return fmt::format("init_{}", track_index);
  return fmt::format("init_{}_{}", track_index, section);
}

bool segment_file_intact(std::optional<std::uint64_t> size, std::uint64_t written, bool encrypted) {
  if (!size) return false;
  // With 32 bytes written, sizes 16 to 31 pass; 32 fails, since padding takes at least one byte.
  if (encrypted) return *size < written && *size + 16 >= written;
  return *size == written || (written == 1 && *size == 0);
}

std::size_t segment_parallelism(std::size_t default_chunks) {
  std::size_t w = default_chunks > SIZE_MAX / 2 ? SIZE_MAX : default_chunks * 2;
  if (w < 5) return 4;
  return std::min<std::size_t>(w, 24);
}

std::string range_header_value(const ByteRange& range) {
  std::uint64_t last = range.length == 0 ? range.offset : range.offset + (range.length - 1);
  // An end past 64 bits wraps below the offset, so it is clamped to the maximum.
  if (last < range.offset) last = UINT64_MAX;
  return fmt::format("bytes={}-{}", range.offset, last);
}

std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension) {
  auto p = path;
  p.replace_extension(std::string(".") + std::string(extension));
  return p;
}

std::filesystem::path audio_target(const std::filesystem::path& output) {
  auto p = output;
  p += ".audio.tmp";
  return p;
}

std::vector<std::string> merge_audio_arguments(const std::filesystem::path& video, const std::filesystem::path& audio) {
  // Input order matters: the maps take video from the first file and sound from the second.
  return {"-i", video.string(), "-i", audio.string(), "-c", "copy", "-map", "0:v:0", "-map", "1:a:0"};
}

std::vector<std::string> ts_to_mp4_arguments(const std::filesystem::path& ts) {
  // MPEG-TS carries AAC with ADTS headers, which MP4 does not use; the filter converts them
  // without re-encoding.
  return {"-i", ts.string(), "-c", "copy", "-bsf:a", "aac_adtstoasc"};
}

std::string separate_audio_note(std::string_view audio_file_name) {
  return fmt::format("This video keeps its sound in a separate file ({}). Install ffmpeg to join them automatically.",
                     audio_file_name);
}

}  // namespace wendrill_core
