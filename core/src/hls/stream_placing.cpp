/*
 * Keeps a placing plan as JSON in the work folder, tests a plan against an output, and carries it
 * out with renames and removals relative to two open folder descriptors. The functions are meant
 * to be called in turn: write the plan, later read it back, test it with plan_fits_output, then
 * carry it out, since carry_out_placing does not make that test itself. While moves run, a taken
 * target changes the plan in memory and on disk together. The plan handed back by
 * carry_out_placing may therefore name other files than the one passed in.
 */
#include "hls/stream_placing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/file_moves.h"
#include "base/small_file.h"
#include "engine/output_file.h"
#include "hls/stream_files.h"
#include "json/json_reader.h"
#include "json/json_writer.h"

namespace wendrill_core {

namespace fs = std::filesystem;

namespace {

// The plan's name in the work folder.
constexpr const char* kPlanName = "place";

// Both tables are indexed by enum value: plan_text looks the word up by the value and parse_plan
// casts the position back, so "video-over-own" at 1 must stay PlacedRole::VideoOverOwn. A change
// of order here needs the same change in the enum, and the words themselves are what plans already
// on disk hold.
constexpr std::string_view kRoles[] = {"video", "video-over-own", "audio"};
constexpr std::string_view kNotes[] = {"none", "separate-audio", "merge-failed"};

// A move is written as a three-item array, such as ["/d/w/merged.mp4", "/d/a.mp4", "video"], in
// the order parse_plan reads by position. A key added here must be added there too, along with its
// count of four.
std::string plan_text(const PlacingPlan& plan) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("final").string(plan.final_path.string());
  w.key("note").string(kNotes[static_cast<std::size_t>(plan.note)]);
  w.key("moves").begin_array();
  for (const auto& m : plan.moves) {
    w.begin_array().string(m.from.string()).string(m.to.string()).string(kRoles[static_cast<std::size_t>(m.role)]);
    w.end_array();
  }
  w.end_array();
  w.key("removals").begin_array();
  for (const auto& p : plan.removals) w.string(p.string());
  w.end_array();
  w.end_object();
  return out;
}

// The readers fill `plan` as they go, so on failure it may be half filled; it is dropped whole and
// none is returned.
std::optional<PlacingPlan> parse_plan(std::string_view text) {
  json::Reader r(text);
  PlacingPlan plan;
  std::string final_path;
  auto read_move = [&plan](json::Reader& in) {
    PlacingMove m;
    std::string from;
    std::string to;
    std::size_t role = 0;
    // The strings are read into locals first, so a tuple that fails midway adds no move to the
    // plan.
    const bool ok = in.read_tuple("a move", 3, [&](json::Reader& item, std::size_t i) {
      if (i == 0) return item.read_string(from);
      if (i == 1) return item.read_string(to);
      return item.read_enum(kRoles, role);
    });
    if (!ok) return false;
    plan.moves.push_back({from, to, static_cast<PlacedRole>(role)});
    return true;
  };
  auto read_removal = [&plan](json::Reader& in) {
    std::string p;
    if (!in.read_string(p)) return false;
    plan.removals.emplace_back(p);
    return true;
  };
  const bool ok =
      r.read_record(
          "PlacingPlan",
          {
              {"final", json::Presence::Required, [&](json::Reader& in) { return in.read_string(final_path); }},
              {"note", json::Presence::Required,
               [&](json::Reader& in) {
                 std::size_t note = 0;
                 if (!in.read_enum(kNotes, note)) return false;
                 plan.note = static_cast<PlacingNote>(note);
                 return true;
               }},
              {"moves", json::Presence::Required,
               [&](json::Reader& in) { return in.read_array("a list of moves", read_move); }},
              {"removals", json::Presence::Required,
               [&](json::Reader& in) { return in.read_array("a list of paths", read_removal); }},
          },
          4) &&
      r.finish();
  if (!ok) return std::nullopt;
  plan.final_path = final_path;
  return plan;
}

// The output's folder and the work folder in it, each opened along its path without
// following a link; every look, rename and removal of the placing goes through them.
struct PlaceFolders {
  FolderHandle folder;
  FolderHandle work;
  // The folder and name of a path in either; none for a path elsewhere.
  std::optional<std::pair<int, std::string>> at(const fs::path& p) const {
    // The comparison is on the path's text, without asking the file system. With the work folder
    // /d/w, "/d/w/merged.mp4" gives the work descriptor and "merged.mp4", "/d/a.mp4" gives the
    // outer one and "a.mp4", and "/d/x/a.mp4" gives none.
    if (p.parent_path() == work.path()) return std::pair(work.fd(), p.filename().string());
    if (p.parent_path() == folder.path()) return std::pair(folder.fd(), p.filename().string());
    return std::nullopt;
  }
};

// The work folder is opened from the outer folder's handle, not by its full path again, so the two
// stay parent and child even if the path is changed between the two opens.
CoreResult<PlaceFolders> open_place_folders(const fs::path& work) {
  auto folder = FolderHandle::open(work.parent_path());
  if (!folder) return fail(std::move(folder).error());
  auto dir = folder->open_sub(work.filename().string());
  if (!dir) return fail(std::move(dir).error());
  return PlaceFolders{std::move(*folder), std::move(*dir)};
}

// The last name is not followed, so a dangling symlink counts as existing and its name as taken.
bool exists_at(const std::pair<int, std::string>& at) {
  struct stat st {};
  return ::fstatat(at.first, at.second.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

CoreError io_error(const fs::path& path, int err) {
  return CoreError::io("cannot write " + path.string() + ": " + std::strerror(err));
}

// The target of a video move is the final path; without one the output stays final.
void settle_final(PlacingPlan& plan) {
  // Called before the first move and again whenever a target changes, so that final_path follows
  // the video's name. Audio moves leave it alone.
  for (const auto& m : plan.moves) {
    if (m.role != PlacedRole::Audio) plan.final_path = m.to;
  }
}

// `name` is `base` or one of its numbered forms ("stem (n).ext").
bool in_name_family(const std::string& name, const std::string& base) {
  if (name == base) return true;
  const FileNameParts parts = split_file_name(base);
  const std::string stem = parts.stem.value_or("download");
  // The prefix test spares building up to 999 names for an unrelated file. For the base
  // "clip.mp4", "clip (2).mp4" passes it and matches at n = 2, while "clip (1000).mp4" passes it
  // and is refused after the loop.
  if (!name.starts_with(stem + " (")) return false;
  for (unsigned n = 1; n <= 999; ++n) {
    if (name == numbered_file_name(stem, n, parts.extension)) return true;
  }
  return false;
}

// With the output /d/a.mkv and the extension "mp4", both /d/a.mp4 and /d/a (3).mp4 are accepted,
// but the same names in another folder are not.
bool derived_target(const fs::path& to, const fs::path& output, std::string_view extension) {
  return to.parent_path() == output.parent_path() &&
         in_name_family(to.filename().string(), with_extension(output, extension).filename().string());
}

CoreResult<void> write_plan_at(const PlaceFolders& dirs, const PlacingPlan& plan) {
  return replace_small_file_at(dirs.work.fd(), dirs.work.path(), kPlanName, plan_text(plan));
}

// `m` must be an element of `plan.moves`: a new target set through it has to show up in
// settle_final and in the plan text written afterwards. Each turn of the loop ends the move,
// fails, or picks another target and tries again with every look made afresh.
CoreResult<void> move_one(const PlaceFolders& dirs, PlacingPlan& plan, PlacingMove& m) {
  for (;;) {
    const auto from = dirs.at(m.from);
    const auto to = dirs.at(m.to);
    if (!from) return fail(not_own_file(m.from));
    if (!to) return fail(not_own_file(m.to));
    // A kill after a rename leaves the source gone and the target present, and the rerun passes
    // over the move here.
    if (!exists_at(*from)) {
      if (exists_at(*to)) return {};  // an earlier run moved it
      return fail(CoreError::io(m.from.string() + " is missing"));
    }
    if (!single_link(file_facts_at(from->first, from->second))) return fail(not_own_file(m.from));
    if (m.role == PlacedRole::VideoOverOwn) {
      struct stat st {};
      // Only the job's own output is renamed over; a link put there is not.
      if (::fstatat(to->first, to->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        return fail(symlink_refused(m.to));
      }
      // The rename replaces the old output in one step, so the name holds either the old file or
      // the new one, with no moment when it is missing.
      if (::renameat(from->first, from->second.c_str(), to->first, to->second.c_str()) != 0) {
        return fail(io_error(m.to, errno));
      }
      return {};
    }
    // Unlike the rename above, this one reports file_exists when the target is there. Only that
    // error leads to another name; the others end the move.
    const std::error_code ec = rename_no_replace_at(from->first, from->second.c_str(), to->first, to->second.c_str());
    if (!ec) return {};
    if (ec != std::errc::file_exists) return fail(io_error(m.to, ec.value()));
    // Taken since the plan was made: the next free name, written down before the rename.
    auto next = first_free_name_at(to->first, m.to.parent_path(), m.to.filename().string());
    if (!next) return fail(CoreError::io(m.to.string() + ": every free name is taken"));
    m.to = *next;
    settle_final(plan);
    // If the rename came first and the run was killed before this write, the plan would still name
    // the taken target. The next run would find the source gone and a stranger's file at that
    // target, and count the move as done.
    auto written = write_plan_at(dirs, plan);
    if (!written) return written;
  }
}

}  // namespace

fs::path placing_plan_path(const fs::path& work) { return work / kPlanName; }

CoreResult<void> write_placing_plan(const fs::path& work, const PlacingPlan& plan) {
  auto dirs = open_place_folders(work);
  if (!dirs) return fail(std::move(dirs).error());
  return write_plan_at(*dirs, plan);
}

std::optional<PlacingPlan> read_placing_plan(const fs::path& work) {
  auto dirs = open_place_folders(work);
  if (!dirs) return std::nullopt;
  const auto text = read_small_file_at(dirs->work.fd(), kPlanName);
  if (!text) return std::nullopt;
  return parse_plan(*text);
}

// Compares paths only and looks at no file, so what is on disk is left to carry_out_placing.
bool plan_fits_output(const PlacingPlan& plan, const fs::path& output) {
  const fs::path work = work_folder(output);
  const fs::path sound = audio_target(output);
  auto ffmpeg_result = [&](const fs::path& p) { return p == work / "merged.mp4" || p == work / "repackaged.mp4"; };
  std::size_t videos = 0;
  std::size_t sounds = 0;
  std::optional<fs::path> moved_video;
  for (const auto& m : plan.moves) {
    switch (m.role) {
      case PlacedRole::Video:
        // A plain video move may not aim at the output itself; that target belongs to
        // VideoOverOwn, the one role whose rename replaces a file.
        if (!ffmpeg_result(m.from) || m.to == output || !derived_target(m.to, output, "mp4")) return false;
        moved_video = m.to;
        ++videos;
        break;
      case PlacedRole::VideoOverOwn:
        if (!ffmpeg_result(m.from) || m.to != output) return false;
        ++videos;
        break;
      case PlacedRole::Audio:
        if (m.from != sound || !derived_target(m.to, output, "audio.ts")) return false;
        ++sounds;
        break;
    }
  }
  if (videos > 1 || sounds > 1) return false;
  for (const auto& r : plan.removals) {
    // The output may be removed only when a Video move puts the result under another name. With
    // VideoOverOwn the output is the result, and removing it would delete what was just placed.
    if (r != sound && !(r == output && moved_video)) return false;
  }
  return plan.final_path == output || (moved_video && plan.final_path == *moved_video);
}

std::optional<std::string> placing_note_text(const PlacingPlan& plan) {
  switch (plan.note) {
    case PlacingNote::None: return std::nullopt;
    case PlacingNote::MergeFailed: return std::string(kMergeFailedNote);
    case PlacingNote::SeparateAudio:
      // The name comes from the move's target, so a plan returned by carry_out_placing gives the
      // name the sound really got, numbered or not. Without an audio move there is no note.
      for (const auto& m : plan.moves) {
        if (m.role == PlacedRole::Audio) return separate_audio_note(m.to.filename().string());
      }
      return std::nullopt;
  }
  return std::nullopt;
}

CoreResult<PlacingPlan> carry_out_placing(const fs::path& work, PlacingPlan plan,
                                          const std::optional<OwnOutput>& output) {
  auto dirs = open_place_folders(work);
  if (!dirs) return fail(std::move(dirs).error());
  // Done before any move, so final_path agrees with the video's target even if no target changes
  // on the way.
  settle_final(plan);
  for (auto& m : plan.moves) {
    auto moved = move_one(*dirs, plan, m);
    // Returning here leaves the finished moves in place and skips all removals, so a rerun with
    // the stored plan can go on from the same point.
    if (!moved) return fail(std::move(moved).error());
  }
  for (const auto& p : plan.removals) {
    const auto at = dirs->at(p);
    if (!at) continue;
    const auto facts = file_facts_at(at->first, at->second);
    // A file put in the job's place meanwhile is not the job's to delete.
    if (!single_link(facts) || (output && p == output->path && facts->identity != output->identity)) continue;
    ::unlinkat(at->first, at->second.c_str(), 0);
  }
  // Looked at after the removals, and also for a plan without moves, where the output has to be
  // there already.
  const auto final_at = dirs->at(plan.final_path);
  if (!final_at || !exists_at(*final_at)) return fail(CoreError::io(plan.final_path.string() + " is missing"));
  if (!single_link(file_facts_at(final_at->first, final_at->second))) return fail(not_own_file(plan.final_path));
  return plan;
}

}  // namespace wendrill_core
