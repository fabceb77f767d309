#pragma once
// Putting a joined stream's files where the user sees them so that a kill at any point
// leaves something a later run finishes from, never a file nobody knows of: the plan (what
// goes where, what is deleted once all is in place, and the note) is written into the
// job's work folder before the first rename; renames never replace a file that is not the
// job's; sources are deleted only after every file is in place; the work folder, and the
// plan with it, goes once the job's record names the result.
//
// Plain file-system functions: they block, so callers run them on the blocking pool.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/core_error.h"
#include "records/file_validators.h"

namespace wendrill_core {

enum class PlacedRole : std::uint8_t {
  Video,         // the job's file; its target becomes the final path
  VideoOverOwn,  // the job's file, renamed over the job's own output of the same name
  Audio,         // a separate sound track kept beside the video
};

struct PlacingMove {
  std::filesystem::path from;
  std::filesystem::path to;
  PlacedRole role = PlacedRole::Video;
  bool operator==(const PlacingMove&) const = default;
};

enum class PlacingNote : std::uint8_t { None, SeparateAudio, MergeFailed };

struct PlacingPlan {
  std::filesystem::path final_path;  // the output itself unless a video move names another
  PlacingNote note = PlacingNote::None;
  std::vector<PlacingMove> moves;
  std::vector<std::filesystem::path> removals;  // deleted after every move
  bool operator==(const PlacingPlan&) const = default;
};

// The plan's file in the work folder.
std::filesystem::path placing_plan_path(const std::filesystem::path& work);
// Written aside and renamed into place, so a plan is there whole or not at all.
CoreResult<void> write_placing_plan(const std::filesystem::path& work, const PlacingPlan& plan);
// None when there is no plan, or it cannot be read.
std::optional<PlacingPlan> read_placing_plan(const std::filesystem::path& work);

// Whether `plan` is one the job could have made for `output`: every move goes from the
// job's own files (an ffmpeg result in the work folder, the sound beside the output) into
// the output's folder under a name derived from the output's, every removal names the
// output or its sound, and the final path is the output or the video's target. A plan
// found in a work folder is carried out only then.
bool plan_fits_output(const PlacingPlan& plan, const std::filesystem::path& output);

// The job's note for a carried-out plan: none, or the text naming the separate sound file.
std::optional<std::string> placing_note_text(const PlacingPlan& plan);

// Carries `plan` out: each move whose source is still there (a regular file no other name
// shares) is renamed onto its target (a target taken meanwhile gets the next free name and
// the plan is written again); a move whose source is gone and whose target is there was
// done by an earlier run. Then the removals, each only while it is a file no other name
// shares, the output only while it is the file `output` names (when the job recorded it).
// The plan as carried out; Io when a file it names is missing or not the job's.
struct OwnOutput {
  std::filesystem::path path;
  FileIdentity identity;
};
CoreResult<PlacingPlan> carry_out_placing(const std::filesystem::path& work, PlacingPlan plan,
                                          const std::optional<OwnOutput>& output = std::nullopt);

}  // namespace wendrill_core
