#pragma once
// Names and argument lists of a stream download's files: the output and its
// ".parts" work folder, segment and initialisation files, the audio target,
// the ffmpeg merge and repackaging, and the notes left on the job.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hls/playlist.h"

namespace wendrill_core {

// The output stem of a job's file name: "index.m3u8" gives "index", "a.b.c"
// "a.b"; an empty name (or none) gives "video".
std::string stream_stem(std::string_view filename);
// "stem.container" for n = 0, else "stem (n).container".
std::string stream_output_name(std::string_view stem, std::string_view container, unsigned n);

// The output path followed by ".parts".
std::filesystem::path work_folder(const std::filesystem::path& output);
// The track label and the index within its playlist as six digits: "v000000".
std::string segment_file_name(std::string_view label, std::size_t index);
// The file a segment is written to before it is renamed: "v000000.tmp".
std::filesystem::path segment_temp_path(const std::filesystem::path& segment_file);
// "init_" and the track index (0 video, 1 audio) for a track's first initialisation
// section; "init_<track>_<n>" for its section n after that.
std::string init_file_name(std::size_t track_index, std::size_t section = 0);

// Whether a finished segment's file of `size` bytes (none: missing) holds what its table
// entry records: `written` bytes as received, or for an encrypted segment their
// decryption, which drops 1 to 16 bytes of padding. An empty answer is recorded as 1.
bool segment_file_intact(std::optional<std::uint64_t> size, std::uint64_t written, bool encrypted);

// Segment transfers at once: twice the chunk count, held within 4 and 24.
std::size_t segment_parallelism(std::size_t default_chunks);
// The Range value of a byte range: "bytes=o-(o+n-1)"; a length of 0 gives "bytes=o-o".
std::string range_header_value(const ByteRange& range);

// The path with its last extension replaced by `extension` (appended when it
// has none): video.ts with "audio.ts" is video.audio.ts.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);
// Where the audio track is joined: the output path followed by ".audio.tmp".
std::filesystem::path audio_target(const std::filesystem::path& output);

// ffmpeg arguments before the output path (which run_ffmpeg_into appends).
std::vector<std::string> merge_audio_arguments(const std::filesystem::path& video, const std::filesystem::path& audio);
std::vector<std::string> ts_to_mp4_arguments(const std::filesystem::path& ts);

inline constexpr std::string_view kJoiningPhase = "Joining video";
inline constexpr std::string_view kMergeFailedNote = "Could not merge the audio track; it is saved next to the video.";
// The note when no ffmpeg was found: names the separate audio file.
std::string separate_audio_note(std::string_view audio_file_name);

}  // namespace wendrill_core
