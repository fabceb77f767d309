#include "hls/stream_join.h"

#include <fstream>
#include <system_error>

#include "base/log.h"
#include "runtime/blocking_call.h"
#include "hls/stream_files.h"
#include "json/utf8.h"
#include "base/file_moves.h"

// Lambdas are named before they are awaited: GCC 12 destroys the captures of a lambda
// temporary in a co_await expression twice.
namespace wendrill_core {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

CoreResult<void> append_file(std::ofstream& out, const fs::path& from) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return fail(CoreError::io("could not open " + from.string()));
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = in.gcount();
    if (n > 0) out.write(buf.data(), n);
    if (!out) return fail(CoreError::io("could not write the joined video"));
  }
  if (in.bad()) return fail(CoreError::io("could not read " + from.string()));
  return {};
}

// Step 2: one file per track, segments strictly in playlist order.
CoreResult<void> concatenate(const std::vector<StreamTrack>& tracks, const fs::path& work, const fs::path& output) {
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    const fs::path target = k == 0 ? output : audio_target(output);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return fail(CoreError::io("could not create " + target.string()));
    const fs::path init = work / init_file_name(k);
    std::error_code ec;
    if (fs::exists(init, ec)) {
      auto r = append_file(out, init);
      if (!r) return r;
    }
    for (std::size_t j = 0; j < tracks[k].playlist.segments.size(); ++j) {
      auto r = append_file(out, work / segment_file_name(tracks[k].label, j));
      if (!r) return r;
    }
    out.flush();
    out.close();
    if (!out) return fail(CoreError::io("could not write " + target.string()));
  }
  return {};
}

struct JoinResult {
  fs::path final_path;
  std::optional<std::string> note;
};

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Steps 4 to 6. No existing file is replaced: ffmpeg writes to names reserved here and
// renames take the next free name.
JoinResult finish_files(const fs::path& output, bool two_tracks, bool has_init, const FfmpegCancelled& cancelled) {
  const fs::path folder = output.parent_path();
  const auto ffmpeg = find_ffmpeg();
  JoinResult out{output, std::nullopt};
  if (two_tracks) {
    const fs::path audio = audio_target(output);
    if (!ffmpeg) {
      const fs::path wanted = with_extension(output, "audio.ts");
      auto moved = move_to_free_name(audio, folder, wanted.filename().string());
      const fs::path kept = moved ? *moved : audio;
      out.note = separate_audio_note(kept.filename().string());
      return out;
    }
    auto merged = reserve_free_file(with_extension(output, "merged.mp4"));
    if (merged && run_ffmpeg_into(*ffmpeg, merge_audio_arguments(output, audio), *merged, cancelled)) {
      remove_quietly(output);
      remove_quietly(audio);
      auto moved = move_to_free_name(*merged, folder, with_extension(output, "mp4").filename().string());
      out.final_path = moved ? *moved : *merged;
    } else {
      out.note = std::string(kMergeFailedNote);
    }
    return out;
  }
  if (has_init || !ffmpeg) return out;
  auto mp4 = reserve_free_file(with_extension(output, "mp4"));
  if (mp4 && run_ffmpeg_into(*ffmpeg, ts_to_mp4_arguments(output), *mp4, cancelled)) {
    remove_quietly(output);
    out.final_path = *mp4;
  }
  return out;
}

}  // namespace

asio::awaitable<CoreResult<bool>> join_stream(JobServices services, JobEntryPtr entry, std::vector<StreamTrack> tracks,
                                              fs::path work, fs::path output) {
  change_job(services, *entry, [](DownloadJob& j) {
    j.phase = std::string(kJoiningPhase);
    j.speed_bps = 0;
  });
  auto shared_tracks = std::make_shared<const std::vector<StreamTrack>>(std::move(tracks));
  auto concatenate_tracks = [shared_tracks, work, output] { return concatenate(*shared_tracks, work, output); };
  auto joined = co_await blocking_call(services.runtime(), std::move(concatenate_tracks));
  if (!joined) co_return fail(std::move(joined).error());
  auto remove_work = [work] {
    std::error_code ec;
    fs::remove_all(work, ec);
  };
  (void)co_await blocking_call(services.runtime(), std::move(remove_work));

  const bool two_tracks = shared_tracks->size() > 1;
  const bool has_init = shared_tracks->front().playlist.init.has_value();
  FfmpegCancelled cancelled = [entry] { return entry->cancel.borrow(); };
  auto run_ffmpeg_steps = [output, two_tracks, has_init, cancelled] {
    return finish_files(output, two_tracks, has_init, cancelled);
  };
  auto finished = co_await blocking_call(services.runtime(), std::move(run_ffmpeg_steps));
  if (!finished) co_return fail(std::move(finished).error());
  // A job cancelled or removed while ffmpeg ran stays as the cancel left it.
  if (entry->cancel.borrow()) co_return false;
  const JoinResult result = std::move(*finished);

  std::error_code ec;
  const auto size = fs::file_size(result.final_path, ec);
  {
    std::lock_guard lock(entry->mutex);
    DownloadJob& j = entry->job;
    j.save_path = json::make_valid_utf8(result.final_path.string());
    j.filename = json::make_valid_utf8(result.final_path.filename().string());
    j.note = result.note;
    j.total_bytes = ec ? std::nullopt : std::optional<std::uint64_t>(size);
  }
  logger("wendrill_core::hls")->info(with_fields("stream downloaded", "path", result.final_path.string()));
  co_return true;
}

}  // namespace wendrill_core
