#include "hls/stream_join.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <system_error>
#include <thread>

#include "base/file_moves.h"
#include "base/folder_walk.h"
#include "base/log.h"
#include "base/small_file.h"
#include "base/write_all.h"
#include "engine/output_file.h"
#include "hls/stream_files.h"
#include "hls/stream_placing.h"
#include "json/utf8.h"
#include "runtime/blocking_call.h"

// Lambdas are named before they are awaited: GCC 12 destroys the captures of a lambda
// temporary in a co_await expression twice.
namespace wendrill_core {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

bool lstat_is(const fs::path& p, mode_t type) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

CoreError join_write_error(const fs::path& path, int err) {
  return CoreError::io("cannot write " + path.string() + ": " + std::strerror(err));
}

// Copies the work folder's file `name` onto the end of `fd`, never reading through a link:
// a file that shares its bytes with another name is not the one the job fetched.
CoreResult<void> append_file(int fd, const fs::path& target, const FolderHandle& work, const std::string& name) {
  const fs::path from = work.path() / name;
  const int in = ::openat(work.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return fail(CoreError::io("could not open " + from.string()));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(in);
    return fail(not_own_file(from));
  }
  std::vector<char> buf(1 << 16);
  CoreResult<void> r;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) r = fail(CoreError::io("could not read " + from.string()));
    if (n <= 0) break;
    r = write_all_to(fd, buf.data(), static_cast<std::size_t>(n), target);
    if (!r) break;
  }
  ::close(in);
  return r;
}

// Where track k is joined inside the work folder before it is put in place.
std::string joined_name(std::size_t k) { return "joined_" + std::to_string(k); }

// One run of a track's segments after its initialisation section, into the work folder's
// file `name` made now, segments strictly in playlist order.
CoreResult<void> concatenate_run(const StreamTrack& track, std::size_t k, const SegmentRun& run,
                                 const FolderHandle& work, const std::string& name) {
  const fs::path target = work.path() / name;
  auto made = create_work_file(work, name);
  if (!made) return fail(std::move(made).error());
  const int fd = *made;
  CoreResult<void> r;
  if (run.init) r = append_file(fd, target, work, init_file_name(k, *run.init));
  for (std::size_t j = run.first; r && j < run.first + run.count; ++j) {
    r = append_file(fd, target, work, segment_file_name(track.label, j));
  }
  if (::close(fd) != 0 && r) r = fail(join_write_error(target, errno));
  return r;
}

// Puts a joined track at `to` (in `folder`), never replacing a file that is not the job's:
// only the sound file beside the output (the job's own name) may be there from an earlier
// run, and a rename over it takes only its name.
CoreResult<void> put_joined(const FolderHandle& work, std::size_t k, const FolderHandle& folder, const fs::path& to,
                            bool own_name) {
  const std::string from = joined_name(k);
  const std::string name = to.filename().string();
  struct stat st {};
  const bool there = ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (there && S_ISLNK(st.st_mode)) return fail(symlink_refused(to));
  if (own_name && there && S_ISREG(st.st_mode)) {
    if (::renameat(work.fd(), from.c_str(), folder.fd(), name.c_str()) != 0) return fail(join_write_error(to, errno));
    return {};
  }
  const std::error_code ec = rename_no_replace_at(work.fd(), from.c_str(), folder.fd(), name.c_str());
  if (ec == std::errc::file_exists) return fail(not_own_file(to));
  if (ec) return fail(join_write_error(to, ec.value()));
  return {};
}

CoreResult<void> join_track(const StreamTrack& track, std::size_t k, const FolderHandle& work,
                            const FfmpegCancelled& cancelled);

// The output's folder and its work folder, opened along their path without following a
// link: every later step of the join goes through these descriptors.
struct JoinFolders {
  FolderHandle folder;
  FolderHandle work;
};

CoreResult<JoinFolders> open_join_folders(const fs::path& work) {
  auto folder = FolderHandle::open(work.parent_path());
  if (!folder) return fail(std::move(folder).error());
  auto dir = folder->open_sub(work.filename().string());
  if (!dir) return fail(std::move(dir).error());
  return JoinFolders{std::move(*folder), std::move(*dir)};
}

// Joins every track inside the work folder, puts the sound beside the output and then the
// video at the output (whose presence tells a later run the join is done), and empties the
// work folder, which stays until the final file is recorded. The joined output's identity.
CoreResult<FileIdentity> join_tracks(const std::vector<StreamTrack>& tracks, const fs::path& work,
                                     const fs::path& output, const FfmpegCancelled& cancelled) {
  auto dirs = open_join_folders(work);
  if (!dirs) return fail(std::move(dirs).error());
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    auto r = join_track(tracks[k], k, dirs->work, cancelled);
    if (!r) return fail(std::move(r).error());
  }
  for (std::size_t k = tracks.size(); k-- > 0;) {
    auto r = k == 0 ? put_joined(dirs->work, 0, dirs->folder, output, false)
                    : put_joined(dirs->work, k, dirs->folder, audio_target(output), true);
    if (!r) return fail(std::move(r).error());
  }
  const auto facts = file_facts_at(dirs->folder.fd(), output.filename().string());
  if (!facts) return fail(CoreError::io(output.string() + " is missing"));
  (void)empty_folder_at(dirs->work.fd());
  return facts->identity;
}

// A file of the job's in `dir`, held open for reading: a regular file no other name shares
// (and `known`, when given). -1 when it is not.
int open_own_input(int dir, const std::string& name, const std::optional<FileIdentity>& known) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  const bool own =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
      (!known || FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} == *known);
  if (!own) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string fresh_folder_name() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char name[32];
  std::snprintf(name, sizeof name, "ffmpeg-%012llx", static_cast<unsigned long long>(rng() & 0xffffffffffffULL));
  return name;
}

// What ffmpeg reads: files of the job's held open, which it reaches by passed descriptors.
struct FfmpegInputs {
  std::vector<int> fds;
  ~FfmpegInputs() {
    for (const int fd : fds) ::close(fd);
  }
};

// Runs ffmpeg into a folder made for this run inside the work folder, so nothing can be
// put at its output's name beforehand, and moves a result that is a file of its own to
// `into` in the work folder, over whatever name an earlier run left there. ffmpeg reaches
// its inputs and that folder only through descriptors it inherits: a path swapped for a
// link meanwhile leads it nowhere else. `args` makes the argument list from the inputs'
// paths as ffmpeg sees them.
using FfmpegArgs = std::function<std::vector<std::string>(const std::vector<std::string>& inputs)>;
bool ffmpeg_into(const fs::path& ffmpeg, const FfmpegArgs& args, const FfmpegInputs& inputs, const FolderHandle& work,
                 const std::string& into, const FfmpegCancelled& cancelled) {
  std::string made;
  for (int tries = 0; tries < 8 && made.empty(); ++tries) {
    const std::string name = fresh_folder_name();
    if (::mkdirat(work.fd(), name.c_str(), 0700) == 0) {
      made = name;
    } else if (errno != EEXIST) {
      return false;
    }
  }
  if (made.empty()) return false;
  auto out_dir = work.open_sub(made);
  bool ok = false;
  if (out_dir) {
    std::vector<int> passed = inputs.fds;
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < inputs.fds.size(); ++i) shown.push_back(passed_fd_path(i));
    passed.push_back(out_dir->fd());
    std::vector<std::string> argv = args(shown);
    argv.push_back(passed_fd_path(inputs.fds.size()) + "/" + into);
    ok = run_ffmpeg(ffmpeg, argv, cancelled, passed) && single_link(file_facts_at(out_dir->fd(), into)) &&
         ::renameat(out_dir->fd(), into.c_str(), work.fd(), into.c_str()) == 0;
  }
  (void)remove_tree_at(work.fd(), made);
  return ok;
}

// Where run r of track k is joined when the track's initialisation section changes.
std::string run_name(std::size_t k, std::size_t r) { return joined_name(k) + "_" + std::to_string(r); }

// One file per track in the work folder. Segments after one initialisation section are
// joined as bytes; a track whose section changes midway has each run joined on its own and
// ffmpeg's concat reader puts the runs together (the runs are named relative to the list,
// so no path of the user's goes into it). Cancelled when the job was cancelled meanwhile.
CoreResult<void> join_track(const StreamTrack& track, std::size_t k, const FolderHandle& work,
                            const FfmpegCancelled& cancelled) {
  const std::vector<SegmentRun> runs = segment_runs(track.playlist);
  if (runs.size() <= 1)
    return concatenate_run(track, k, runs.empty() ? SegmentRun{} : runs.front(), work, joined_name(k));
  std::string list = "ffconcat version 1.0\n";
  for (std::size_t r = 0; r < runs.size(); ++r) {
    auto joined = concatenate_run(track, k, runs[r], work, run_name(k, r));
    if (!joined) return joined;
    list += "file '" + run_name(k, r) + "'\n";
  }
  const std::string list_name = joined_name(k) + ".ffconcat";
  auto made = create_work_file(work, list_name);
  if (!made) return fail(std::move(made).error());
  auto written = write_all_to(*made, list.data(), list.size(), work.path() / list_name);
  if (::close(*made) != 0 && written) written = fail(join_write_error(work.path() / list_name, errno));
  if (!written) return written;
  const auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) {
    return fail(CoreError::other(
        "this stream changes its initialisation section midway; joining it needs ffmpeg, which was not found"));
  }
  // ffmpeg reads the list through the work folder's descriptor, and the runs beside it.
  FfmpegInputs inputs;
  const int folder = ::fcntl(work.fd(), F_DUPFD_CLOEXEC, 0);
  if (folder < 0) return fail(CoreError::io("could not open " + work.path().string()));
  inputs.fds.push_back(folder);
  // The runs differ in their sections, so at least one has one: the track is fMP4.
  auto concat_args = [list_name](const std::vector<std::string>& in) {
    return std::vector<std::string>{"-f", "concat", "-i", in[0] + "/" + list_name, "-c", "copy", "-f", "mp4"};
  };
  if (!ffmpeg_into(*ffmpeg, concat_args, inputs, work, joined_name(k), cancelled)) {
    if (cancelled()) return fail(CoreError::cancelled());
    return fail(CoreError::io("ffmpeg could not join the parts of the stream in " + work.path().string()));
  }
  return {};
}

// Decides where the files go, running ffmpeg into the work folder where it is wanted. None
// when the job was cancelled while ffmpeg ran.
CoreResult<std::optional<PlacingPlan>> plan_files(const fs::path& output, const fs::path& work, bool two_tracks,
                                                  bool has_init, const FfmpegCancelled& cancelled,
                                                  const std::optional<FileIdentity>& known) {
  using Planned = CoreResult<std::optional<PlacingPlan>>;
  auto dirs = open_join_folders(work);
  if (!dirs) return fail(std::move(dirs).error());
  const fs::path folder = output.parent_path();
  const int folder_fd = dirs->folder.fd();
  const auto ffmpeg = find_ffmpeg();
  PlacingPlan plan{output, PlacingNote::None, {}, {}};
  FfmpegInputs inputs;
  if (ffmpeg && (two_tracks || !has_init)) {
    // ffmpeg reads the joined output, and a plan may delete it: it must be the job's.
    const int video = open_own_input(folder_fd, output.filename().string(), known);
    if (video < 0) {
      return fail(CoreError::io("the joined stream " + output.string() +
                                " is gone or is not the file this download made; it is left as it is"));
    }
    inputs.fds.push_back(video);
  }
  if (two_tracks) {
    const fs::path audio = audio_target(output);
    if (!ffmpeg) {
      auto to = first_free_name_at(folder_fd, folder, with_extension(output, "audio.ts").filename().string());
      if (!to) {
        plan.note = PlacingNote::MergeFailed;
        return Planned(plan);
      }
      plan.note = PlacingNote::SeparateAudio;
      plan.moves.push_back({audio, *to, PlacedRole::Audio});
      return Planned(plan);
    }
    const int sound = open_own_input(folder_fd, audio.filename().string(), std::nullopt);
    if (sound >= 0) inputs.fds.push_back(sound);
    const fs::path merged = work / "merged.mp4";
    auto merge_args = [](const std::vector<std::string>& in) { return merge_audio_arguments(in[0], in[1]); };
    if (sound < 0 || !ffmpeg_into(*ffmpeg, merge_args, inputs, dirs->work, merged.filename().string(), cancelled)) {
      if (cancelled()) return Planned(std::nullopt);
      plan.note = PlacingNote::MergeFailed;
      return Planned(plan);
    }
    const fs::path wanted = with_extension(output, "mp4");
    if (wanted == output) {
      plan.moves.push_back({merged, output, PlacedRole::VideoOverOwn});
      plan.removals = {audio};
      return Planned(plan);
    }
    auto to = first_free_name_at(folder_fd, folder, wanted.filename().string());
    if (!to) {
      plan.note = PlacingNote::MergeFailed;
      return Planned(plan);
    }
    plan.moves.push_back({merged, *to, PlacedRole::Video});
    plan.removals = {output, audio};
    return Planned(plan);
  }
  if (has_init || !ffmpeg) return Planned(plan);
  const fs::path mp4 = work / "repackaged.mp4";
  auto repackage_args = [](const std::vector<std::string>& in) { return ts_to_mp4_arguments(in[0]); };
  if (!ffmpeg_into(*ffmpeg, repackage_args, inputs, dirs->work, mp4.filename().string(), cancelled)) {
    if (cancelled()) return Planned(std::nullopt);
    return Planned(plan);
  }
  auto to = first_free_name_at(folder_fd, folder, with_extension(output, "mp4").filename().string());
  if (!to) return Planned(plan);
  plan.moves.push_back({mp4, *to, PlacedRole::Video});
  plan.removals = {output};
  return Planned(plan);
}

// Whether the joined output at `output` is the one the job put there: the identity it
// recorded, or, when a kill came before that was kept, a regular file no other name shares.
bool joined_output_is_own(const fs::path& output, const std::optional<FileIdentity>& known) {
  const auto facts = file_facts(output);
  return single_link(facts) && (!known || facts->identity == *known);
}

// Test seam: with the variable `name` naming a file, the run writes that file and waits
// while it is there (until cancelled, a minute at most), so a test can act on the files at
// that moment, or kill the program there.
void test_hold(const char* name, const FfmpegCancelled& cancelled) {
  const char* signal_file = std::getenv(name);
  if (signal_file == nullptr || *signal_file == '\0') return;
  (void)replace_small_file(signal_file, "held\n");
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  struct stat st {};
  while (!cancelled() && std::chrono::steady_clock::now() < until && ::lstat(signal_file, &st) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The files put in place: a plan an earlier run left is carried on when it is one the job
// could have made (any other is ignored with a warning); otherwise one is made from the
// joined output, written down and carried out. None when the job was cancelled while
// ffmpeg ran.
CoreResult<std::optional<PlacingPlan>> settle_files(const fs::path& output, const fs::path& work, bool two_tracks,
                                                    bool has_init, const FfmpegCancelled& cancelled,
                                                    const std::optional<FileIdentity>& known) {
  using Settled = CoreResult<std::optional<PlacingPlan>>;
  std::optional<PlacingPlan> plan = read_placing_plan(work);
  if (plan && !plan_fits_output(*plan, output)) {
    logger("wendrill_core::hls")
        ->warn(with_fields("a placing plan names files this download did not make; it is ignored", "path",
                           placing_plan_path(work).string()));
    plan.reset();
  }
  if (!plan) {
    // ffmpeg reads the joined output, and a plan may delete it: it must be the job's.
    if (!joined_output_is_own(output, known)) {
      return fail(CoreError::io("the joined stream " + output.string() +
                                " is gone or is not the file this download made; it is left as it is"));
    }
    auto planned = plan_files(output, work, two_tracks, has_init, cancelled, known);
    if (!planned) return fail(std::move(planned).error());
    plan = std::move(*planned);
    if (!plan) return Settled(std::nullopt);
    if (!plan->moves.empty()) {
      auto written = write_placing_plan(work, *plan);
      if (!written) return fail(std::move(written).error());
      test_hold("WENDRILL_TEST_HOLD_AFTER_PLAN", cancelled);
    }
  }
  std::optional<OwnOutput> own;
  if (known) own = OwnOutput{output, *known};
  auto done = carry_out_placing(work, std::move(*plan), own);
  if (!done) return fail(std::move(done).error());
  return Settled(std::move(*done));
}

}  // namespace

JoinProgress join_progress(const fs::path& output, const fs::path& work, bool all_done) {
  if (!all_done) return JoinProgress::NotJoined;
  const bool output_there = lstat_is(output, S_IFREG);
  if (!lstat_is(work, S_IFDIR)) return output_there ? JoinProgress::Recorded : JoinProgress::NotJoined;
  struct stat st {};
  if (output_there || ::lstat(placing_plan_path(work).c_str(), &st) == 0) return JoinProgress::Joined;
  return JoinProgress::NotJoined;
}

asio::awaitable<CoreResult<bool>> join_stream(JobServices services, JobEntryPtr entry, std::vector<StreamTrack> tracks,
                                              fs::path work, fs::path output, JoinProgress progress) {
  change_job(services, *entry, [](DownloadJob& j) {
    j.phase = std::string(kJoiningPhase);
    j.speed_bps = 0;
  });
  auto shared_tracks = std::make_shared<const std::vector<StreamTrack>>(std::move(tracks));
  FfmpegCancelled cancelled = [entry] { return entry->cancel.borrow(); };
  std::optional<FileIdentity> known;
  if (progress == JoinProgress::NotJoined) {
    auto join = [shared_tracks, work, output, cancelled] {
      test_hold("WENDRILL_TEST_HOLD_BEFORE_JOIN", cancelled);
      return join_tracks(*shared_tracks, work, output, cancelled);
    };
    auto joined = co_await blocking_call(services.runtime(), std::move(join));
    // Cancelled while ffmpeg joined the parts: the work folder is as the cancel found it.
    if (!joined && joined.error().kind() == CoreError::Kind::Cancelled) co_return false;
    if (!joined) co_return fail(std::move(joined).error());
    known = *joined;
    change_job(services, *entry, [&](DownloadJob& j) { j.output = known; });
  } else {
    std::lock_guard lock(entry->mutex);
    known = entry->job.output;
  }

  const bool two_tracks = shared_tracks->size() > 1;
  const bool has_init = !shared_tracks->front().playlist.inits.empty();
  auto settle = [output, work, two_tracks, has_init, cancelled, known] {
    return settle_files(output, work, two_tracks, has_init, cancelled, known);
  };
  auto settled = co_await blocking_call(services.runtime(), std::move(settle));
  if (!settled) co_return fail(std::move(settled).error());
  // A job cancelled or removed while ffmpeg ran stays as the cancel left it; its files
  // are the output and the work folder, from which a later run goes on.
  if (!*settled) co_return false;
  const PlacingPlan result = std::move(**settled);

  const fs::path final_path = result.final_path;
  auto read_facts = [final_path]() -> std::optional<FileFacts> {
    auto folder = FolderHandle::open(final_path.parent_path());
    if (!folder) return std::nullopt;
    return file_facts_at(folder->fd(), final_path.filename().string());
  };
  auto facts = co_await blocking_call(services.runtime(), std::move(read_facts));
  const std::optional<FileFacts> final_facts = facts.ok() ? *facts : std::nullopt;
  change_job(services, *entry, [&](DownloadJob& j) {
    j.save_path = json::make_valid_utf8(final_path.string());
    j.filename = json::make_valid_utf8(final_path.filename().string());
    j.note = placing_note_text(result);
    j.total_bytes = final_facts ? std::optional(final_facts->size) : std::nullopt;
    if (final_facts) j.downloaded_bytes = final_facts->size;  // the file, not its segments
    j.output = final_facts ? std::optional(final_facts->identity) : std::nullopt;
  });
  // Stored, not only published, before the work folder, which holds the plan, goes: a
  // later run finds either the plan or the row naming the result, never neither.
  auto save = [services, entry] { return services.save_record_now(entry); };
  auto saved = co_await blocking_call(services.runtime(), std::move(save));
  if (!saved || !*saved) {
    logger("wendrill_core::hls")
        ->warn(with_fields("the finished stream's record could not be saved; its work folder is kept", "path",
                           work.string()));
  } else {
    auto remove_work = [work] {
      // Through the output folder's descriptor: a work folder swapped for a link loses only
      // the link, never what it leads to.
      auto folder = FolderHandle::open(work.parent_path());
      if (folder) (void)remove_tree_at(folder->fd(), work.filename().string());
    };
    (void)co_await blocking_call(services.runtime(), std::move(remove_work));
  }
  if (entry->cancel.borrow()) co_return false;
  logger("wendrill_core::hls")->info(with_fields("stream downloaded", "path", final_path.string()));
  co_return true;
}

}  // namespace wendrill_core
