// A joined stream's placing plan carried out again after a kill at any point of an
// earlier attempt: the result ends at its place, the source goes, and a file the user put
// at the target meanwhile is never replaced.
#include <gtest/gtest.h>

#include "hls/stream_placing.h"
#include "support/temp_dir.h"

using namespace wendrill_core;
using namespace wendrill_test;
namespace fs = std::filesystem;

namespace {

// How far an earlier attempt got before it was killed, as the files would show it. The source is
// index.ts, which the plan deletes once the MP4 is in place. TargetTaken is a file of the user's
// at the planned name, with nothing moved yet.
enum class LeftAt { NothingMoved, MovedSourceThere, MovedSourceGone, TargetTaken };

TEST(StreamPlacing, APlanCarriedOutAgainFinishesWhatAKillLeft) {
  const struct {
    const char* name;
    LeftAt left;
  } cases[] = {
      {"nothing moved yet", LeftAt::NothingMoved},
      {"moved, the source still there", LeftAt::MovedSourceThere},
      {"moved and the source deleted", LeftAt::MovedSourceGone},
      {"the target taken by a file of the user's", LeftAt::TargetTaken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const fs::path work = d / "index.ts.parts";
    // The work folder holds both the plan and the repackaged result, so it has to exist before
    // either is written.
    fs::create_directories(work);
    ASSERT_TRUE(write_file(work / "repackaged.mp4", "mp4"));
    ASSERT_TRUE(write_file(d / "index.ts", "ts"));
    // In order: the path the job ends at unless a move changes it, the note for the user, the
    // moves (from, to, role), and the files to delete afterwards.
    const PlacingPlan plan{d / "index.ts",
                           PlacingNote::None,
                           {{work / "repackaged.mp4", d / "index.mp4", PlacedRole::Video}},
                           {d / "index.ts"}};
    // Written before anything moves, as the plan on disk is what a later attempt starts from.
    // Reading it back equal shows that no field is lost on the way.
    ASSERT_TRUE(write_placing_plan(work, plan));
    ASSERT_EQ(read_placing_plan(work), plan);
    // Repeats by hand the steps the killed attempt had finished: the rename first, then the
    // deletion of the source. With the rename done, the result is missing from the work folder and
    // is found at its target instead.
    if (c.left == LeftAt::MovedSourceThere || c.left == LeftAt::MovedSourceGone) {
      fs::rename(work / "repackaged.mp4", d / "index.mp4");
    }
    if (c.left == LeftAt::MovedSourceGone) fs::remove(d / "index.ts");
    if (c.left == LeftAt::TargetTaken) {
      ASSERT_TRUE(write_file(d / "index.mp4", "mine"));
    }

    // The plan is read from disk again, as after a restart, instead of reusing the one in memory.
    auto done = carry_out_placing(work, *read_placing_plan(work));
    ASSERT_TRUE(done) << error_message(done.error());
    // With index.mp4 taken, the move goes to the next free name, "index (1).mp4", and the returned
    // final path follows it.
    const fs::path expected = c.left == LeftAt::TargetTaken ? d / "index (1).mp4" : d / "index.mp4";
    EXPECT_EQ(done->final_path, expected);
    EXPECT_EQ(read_file(expected), "mp4");
    // Gone in each case, also where it was missing from the start: a file already deleted does not
    // fail the attempt.
    EXPECT_FALSE(fs::exists(d / "index.ts"));
    if (c.left == LeftAt::TargetTaken) {
      EXPECT_EQ(read_file(d / "index.mp4"), "mine");
      // Written down before the rename, so a kill right after it still finds the file.
      EXPECT_EQ(read_placing_plan(work)->moves.at(0).to, expected);
    }
  }
}

TEST(StreamPlacing, TheSeparateSoundIsNamedInTheNoteAndAMissingResultFails) {
  TempDir d;
  const fs::path work = d / "v.ts.parts";
  fs::create_directories(work);
  ASSERT_TRUE(write_file(d / "v.ts", "ts"));
  ASSERT_TRUE(write_file(d / "v.ts.audio.tmp", "aac"));
  // The user's file holds the name planned for the sound, so the sound has to land on "v.audio
  // (1).ts".
  ASSERT_TRUE(write_file(d / "v.audio.ts", "mine"));
  const PlacingPlan plan{
      d / "v.ts", PlacingNote::SeparateAudio, {{d / "v.ts.audio.tmp", d / "v.audio.ts", PlacedRole::Audio}}, {}};
  auto done = carry_out_placing(work, plan);
  ASSERT_TRUE(done) << error_message(done.error());
  // Moving the sound leaves the final path alone, since the video stays where it was. The note
  // names the file the sound really ended in, not the one planned.
  EXPECT_EQ(done->final_path, d / "v.ts");
  EXPECT_EQ(placing_note_text(*done),
            "This video keeps its sound in a separate file (v.audio (1).ts). Install ffmpeg to join them "
            "automatically.");
  EXPECT_EQ(read_file(d / "v.audio (1).ts"), "aac");
  EXPECT_EQ(read_file(d / "v.audio.ts"), "mine");

  // Neither the result nor its target is there: nothing to finish from.
  const PlacingPlan lost{d / "v.ts", PlacingNote::None, {{work / "merged.mp4", d / "v.mp4", PlacedRole::Video}}, {}};
  // A missing source counts as already moved just when its target exists, as in the
  // MovedSourceGone case above. Here both are missing, so the answer is an Io error and not a
  // final path with no file behind it.
  auto failed = carry_out_placing(work, lost);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Io);
  EXPECT_FALSE(fs::exists(d / "v.mp4"));
}

}  // namespace

namespace {

// A plan found in the work folder is carried out only when it moves the job's own files
// to names made from the output's and deletes nothing else.
TEST(StreamPlacing, OnlyAPlanTheJobCouldHaveMadeFitsItsOutput) {
  // The test creates none of these paths; the answer has to come from the names alone.
  const fs::path d = "/home/u/dl";
  const fs::path out = d / "index.ts";
  const fs::path work = d / "index.ts.parts";
  // The sound lies beside the output, not in the work folder, yet it is one of the job's own
  // files: it may be moved or deleted.
  const fs::path sound = d / "index.ts.audio.tmp";
  using R = PlacedRole;
  // A target may be the output's stem with a number, as "index (2).mp4", but must stay directly in
  // the output's folder. Deleting the output fits if a move puts a video in its place; otherwise
  // the download would be lost. VideoOverOwn replaces what is at its target, so it fits for the
  // output itself and for no other file.
  const struct {
    const char* name;
    PlacingPlan plan;
    bool fits;
  } cases[] = {
      {"repackaged",
       {d / "index.mp4", PlacingNote::None, {{work / "repackaged.mp4", d / "index.mp4", R::Video}}, {out}},
       true},
      {"merged under a numbered name",
       {d / "index (2).mp4", PlacingNote::None, {{work / "merged.mp4", d / "index (2).mp4", R::Video}}, {out, sound}},
       true},
      {"the sound kept beside it",
       {out, PlacingNote::SeparateAudio, {{sound, d / "index.audio (1).ts", R::Audio}}, {}},
       true},
      {"nothing to move", {out, PlacingNote::MergeFailed, {}, {}}, true},
      {"a move from outside the work folder",
       {d / "index.mp4", PlacingNote::None, {{"/home/u/notes.txt", d / "index.mp4", R::Video}}, {}},
       false},
      {"a move onto a dot-file",
       {d / ".bashrc", PlacingNote::None, {{work / "repackaged.mp4", d / ".bashrc", R::Video}}, {}},
       false},
      {"a move into another folder",
       {"/home/u/index.mp4", PlacingNote::None, {{work / "repackaged.mp4", "/home/u/index.mp4", R::Video}}, {}},
       false},
      {"a move up and out",
       {d / "x/../../index.mp4", PlacingNote::None, {{work / "repackaged.mp4", d / "x/../../index.mp4", R::Video}}, {}},
       false},
      {"the sound onto another name",
       {out, PlacingNote::SeparateAudio, {{sound, d / "notes.ts", R::Audio}}, {}},
       false},
      {"a removal outside", {out, PlacingNote::None, {}, {"/home/u/notes.txt"}}, false},
      {"the output removed with nothing in its place", {out, PlacingNote::None, {}, {out}}, false},
      {"the final path elsewhere", {"/home/u/.profile", PlacingNote::None, {}, {}}, false},
      {"over the output when it is no MP4",
       {out, PlacingNote::None, {{work / "merged.mp4", out, R::VideoOverOwn}}, {sound}},
       true},
      {"over another file",
       {d / "a.mp4", PlacingNote::None, {{work / "merged.mp4", d / "a.mp4", R::VideoOverOwn}}, {}},
       false},
  };
  for (const auto& c : cases) {
    // An expectation and not an assertion, so one wrong case doesn't hide those after it.
    EXPECT_EQ(plan_fits_output(c.plan, out), c.fits) << c.name;
  }
}

}  // namespace
