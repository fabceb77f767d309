/*
 * Checks how an HLS download names its files, how many transfers it runs at once, and how its
 * joined streams become MP4 files. The naming and range checks are pure string and number work,
 * while the reservation and ffmpeg tests use a temporary folder. The ffmpeg test follows the order
 * a finished download needs: segments are joined into a video and a sound file, a free name is
 * reserved, and ffmpeg writes into that name. Reserving comes first because it creates the file,
 * which keeps the user's own files out of ffmpeg's reach.
 */
#include "hls/stream_files.h"

#include <gtest/gtest.h>

#include <fstream>

#include "hls/ffmpeg.h"
#include "base/file_moves.h"
#include "support/hls_fixtures.h"
#include "support/programs.h"

namespace wendrill_core {
namespace {

namespace fs = std::filesystem;

// Only the last extension is dropped, and a leading dot does not start one, so ".hidden" stays
// whole. An empty name and ".." can't name a file and fall back to "video". Number 0 adds no
// suffix to an output name.
TEST(StreamFiles, Names) {
  EXPECT_EQ(stream_stem("index.m3u8"), "index");
  EXPECT_EQ(stream_stem("a.b.c"), "a.b");
  EXPECT_EQ(stream_stem("plain"), "plain");
  EXPECT_EQ(stream_stem(".hidden"), ".hidden");
  EXPECT_EQ(stream_stem(""), "video");
  EXPECT_EQ(stream_stem(".."), "video");
  EXPECT_EQ(stream_output_name("index", "ts", 0), "index.ts");
  EXPECT_EQ(stream_output_name("index", "mp4", 2), "index (2).mp4");

  EXPECT_EQ(work_folder("/d/video.ts"), "/d/video.ts.parts");
  // The index is padded to at least six digits and never cut: 1234567 keeps all seven.
  EXPECT_EQ(segment_file_name("v", 0), "v000000");
  EXPECT_EQ(segment_file_name("a", 1234567), "a1234567");
  EXPECT_EQ(segment_temp_path("/d/video.ts.parts/a000005"), "/d/video.ts.parts/a000005.tmp");
  EXPECT_EQ(init_file_name(1), "init_1");
  EXPECT_EQ(init_file_name(0, 2), "init_0_2");
  EXPECT_EQ(audio_target("/d/video.ts"), "/d/video.ts.audio.tmp");
  // The last extension is replaced, not added to, and a name without one gains it.
  EXPECT_EQ(with_extension("/d/video.ts", "audio.ts"), "/d/video.audio.ts");
  EXPECT_EQ(with_extension("/d/video.ts", "merged.mp4"), "/d/video.merged.mp4");
  EXPECT_EQ(with_extension("/d/video", "mp4"), "/d/video.mp4");
  EXPECT_EQ(separate_audio_note("video.audio.ts"),
            "This video keeps its sound in a separate file (video.audio.ts). Install ffmpeg to join them "
            "automatically.");
}

// Transfers are twice the chunks, kept between 4 and 24: 3 gives 6, 1 would give 2 and is raised
// to 4, 16 would give 32 and is held at 24.
TEST(StreamFiles, ParallelismAndRanges) {
  struct Case {
    std::size_t chunks, transfers;
  } cases[] = {{0, 4}, {1, 4}, {2, 4}, {3, 6}, {8, 16}, {12, 24}, {16, 24}};
  for (const auto& c : cases) EXPECT_EQ(segment_parallelism(c.chunks), c.transfers) << c.chunks;
  // The pair is an offset and a length, while the header's end is inclusive: 1000 + 500 - 1 =
  // 1499. A length of 0 would end before its start (7-6), so it asks for one byte instead.
  EXPECT_EQ(range_header_value({1000, 500}), "bytes=1000-1499");
  EXPECT_EQ(range_header_value({7, 0}), "bytes=7-7");
}

TEST(StreamFiles, ReservedNamesNeverOpenAnExistingFile) {
  wendrill_test::TempDir t;
  wendrill_test::write_file(t / "video.mp4", "user's");
  auto first = reserve_free_file(t / "video.mp4");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, t / "video (1).mp4");
  // Reserving creates the file empty. That is what holds the name, and why the same call next
  // gives "(2)".
  EXPECT_EQ(fs::file_size(*first), 0u);
  EXPECT_EQ(reserve_free_file(t / "video.mp4"), t / "video (2).mp4");
  // "(1)" and "(2)" are both taken by now; a bound of 2 gives up with no value instead of going on
  // to "(3)".
  EXPECT_EQ(reserve_free_file(t / "video.mp4", 2), std::nullopt);
  EXPECT_EQ(wendrill_test::read_file(t / "video.mp4"), "user's");
}

// Joins prefix0.ts, prefix1.ts and so on in number order, stopping at the first number that is
// missing. The stream closes on return, so the file is complete for the next reader.
std::string concatenate(const fs::path& dir, const std::string& prefix, const fs::path& into) {
  std::ofstream out(into, std::ios::binary);
  for (int i = 0; fs::exists(dir / (prefix + std::to_string(i) + ".ts")); ++i)
    out << wendrill_test::read_file(dir / (prefix + std::to_string(i) + ".ts"));
  return into.string();
}

// ffprobe prints one codec type per line in stream order, so a joined file reads as
// "video\naudio\n".
std::string stream_types(const fs::path& file) {
  auto r = wendrill_test::run_program(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// Debian's ffmpeg with the merge and repackaging arguments, into names that
// leave the user's files alone.
TEST(StreamFiles, RealFfmpegMergesAndRepackages) {
  auto ffmpeg = find_ffmpeg();
  ASSERT_TRUE(ffmpeg) << "ffmpeg is installed by scripts/setup.sh";
  wendrill_test::TempDir t;
  auto stream = wendrill_test::make_hls_fixture(wendrill_test::HlsFixture::Master, t / "hls");
  auto video = t / "video.ts";
  concatenate(t / "hls/v1", "seg", video);
  concatenate(t / "hls/v2", "seg", audio_target(video));
  // Takes the plain merged name, so the reservation has to move on to a numbered one and ffmpeg
  // must leave this file as it is.
  wendrill_test::write_file(with_extension(video, "merged.mp4"), "user's file");

  auto merged = reserve_free_file(with_extension(video, "merged.mp4"));
  ASSERT_TRUE(merged);
  ASSERT_TRUE(run_ffmpeg_into(*ffmpeg, merge_audio_arguments(video, audio_target(video)), *merged));
  EXPECT_EQ(stream_types(*merged), "video\naudio\n");
  EXPECT_EQ(wendrill_test::read_file(with_extension(video, "merged.mp4")), "user's file");

  auto mp4 = reserve_free_file(with_extension(video, "mp4"));
  ASSERT_TRUE(mp4);
  // The input is the video without its sound, hence a single stream in the result.
  ASSERT_TRUE(run_ffmpeg_into(*ffmpeg, ts_to_mp4_arguments(video), *mp4));
  EXPECT_EQ(stream_types(*mp4), "video\n");

  // An unreadable input fails and leaves no output behind.
  auto broken = reserve_free_file(t / "broken.mp4");
  ASSERT_TRUE(broken);
  // The reservation already made an empty broken.mp4, so its absence afterwards shows that a
  // failed run removes the target too.
  EXPECT_FALSE(run_ffmpeg_into(*ffmpeg, ts_to_mp4_arguments(t / "missing.ts"), *broken));
  EXPECT_FALSE(fs::exists(*broken));
}

}  // namespace
}  // namespace wendrill_core
