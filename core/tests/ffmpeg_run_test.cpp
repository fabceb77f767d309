/*
 * Runs the ffmpeg lookup and the ffmpeg runner against small shell scripts that stand in for the
 * real program. Each test writes its scripts into a temporary folder and hands their paths, or a
 * search path that leads to them, to the code under test. The outcome is read from the returned
 * path or bool and from the files a script wrote or should not have written. Some tests change
 * environment variables of the whole process, so the order of setting, calling and clearing
 * matters.
 */
#include "hls/ffmpeg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/programs.h"

namespace wendrill_core {
namespace {

namespace fs = std::filesystem;
using wendrill_test::read_file;
using wendrill_test::TempDir;
using wendrill_test::write_file;
using wendrill_test::write_script;

// The file is always called ffmpeg because the lookup searches folders for that name, so two fakes
// need two folders.
fs::path fake(const fs::path& dir, const std::string& body = "exit 0\n") {
  fs::create_directories(dir);
  write_script(dir / "ffmpeg", body);
  return dir / "ffmpeg";
}

TEST(FfmpegDiscovery, Order) {
  TempDir t;
  auto env_file = fake(t / "env");
  auto beside = fake(t / "exe");
  auto path1 = fake(t / "p1");
  auto path2 = fake(t / "p2");
  fs::create_directories(t / "folder/ffmpeg");
  std::string path_var = (t / "p1").string() + ":" + (t / "p2").string();

  EXPECT_EQ(find_ffmpeg({env_file.string(), t / "exe", path_var}), env_file);
  // A folder, a missing file or a non-UTF-8 value passes on to the next place.
  EXPECT_EQ(find_ffmpeg({(t / "folder/ffmpeg").string(), t / "exe", path_var}), beside);
  EXPECT_EQ(find_ffmpeg({(t / "missing").string(), t / "exe", path_var}), beside);
  EXPECT_EQ(find_ffmpeg({std::string("/tmp/\xff\xfe"), t / "exe", path_var}), beside);
  EXPECT_EQ(find_ffmpeg({std::nullopt, t / "none", path_var}), path1);
  // The same two folders in reverse order give the other file, so the order of the variable
  // decides.
  EXPECT_EQ(find_ffmpeg({std::nullopt, std::nullopt, (t / "p2").string() + ":" + (t / "p1").string()}), path2);

  // Empty and relative entries are skipped; a file that cannot be executed too.
  auto rel = fake(t / "rel");
  std::string relative = fs::relative(t / "rel", fs::current_path()).string();
  // The path has to climb out of the current folder with dots, which proves that the entry really
  // is relative.
  ASSERT_EQ(relative.front(), '.');
  fs::create_directories(t / "noexec");
  write_file(t / "noexec/ffmpeg", "#!/bin/sh\n");
  EXPECT_EQ(find_ffmpeg({std::nullopt, std::nullopt,
                         "::" + relative + ":" + (t / "noexec").string() + ":" + (t / "p2").string()}),
            path2);
  // The relative folder does hold a runnable ffmpeg, so finding nothing shows that the entry was
  // skipped and not merely outranked.
  EXPECT_FALSE(find_ffmpeg({std::nullopt, std::nullopt, "::" + relative}));
  EXPECT_FALSE(find_ffmpeg({std::nullopt, std::nullopt, std::nullopt}));
}

TEST(FfmpegDiscovery, FromTheEnvironment) {
  TempDir t;
  auto env_file = fake(t / "env");
  setenv("WENDRILL_FFMPEG", env_file.c_str(), 1);
  EXPECT_EQ(find_ffmpeg(), env_file);
  // Cleared before the second lookup, since the variable would otherwise stay set for the rest of
  // the process.
  unsetenv("WENDRILL_FFMPEG");
  auto l = ffmpeg_lookup_from_environment();
  ASSERT_TRUE(l.exe_dir);
  // The folder is recognised by the test binary in it, so renaming core_tests breaks this check.
  EXPECT_TRUE(fs::exists(*l.exe_dir / "core_tests"));
}

TEST(FfmpegRun, PassesArgumentsAsTheyAre) {
  TempDir t;
  auto record = t / "argv.txt";
  // Exit code 3 means stdin is not /dev/null, 4 that the leaked descriptor is open in the child.
  // The closing exit 0 is needed because a false test before && would leave the script with status
  // 1.
  auto ffmpeg = fake(t / "bin", "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record.string() +
                                    "'; done\n"
                                    "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] || exit 3\n"
                                    "[ -e /proc/$$/fd/$LEAK_FD ] && exit 4\nexit 0\n");
  // A descriptor of ours without close-on-exec must not reach the child.
  int leak = open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 exist in the child anyway and would prove nothing about a leak.
  ASSERT_GE(leak, 3);
  setenv("LEAK_FD", std::to_string(leak).c_str(), 1);
  bool ok = run_ffmpeg(ffmpeg, {"-i", "/tmp/my video.ts", "-c", "copy", "it's \"quoted\"; $(x)"});
  close(leak);
  EXPECT_TRUE(ok);
  // The runner puts its own three options first. The space, the quotes and $(x) arrive unchanged,
  // so no shell has read them.
  EXPECT_EQ(read_file(record), "-y\n-loglevel\nerror\n-i\n/tmp/my video.ts\n-c\ncopy\nit's \"quoted\"; $(x)\n");
}

TEST(FfmpegRun, FailureLeavesNoOutput) {
  TempDir t;
  // The empty loop leaves the last argument in the variable, which is the output path.
  auto failing = fake(t / "bin", "for last; do :; done\necho partial > \"$last\"\nexit 1\n");
  const std::string input = (t / "video.ts").string();
  EXPECT_FALSE(run_ffmpeg(failing, {"-i", input, (t / "plain.mp4").string()}));
  auto out = t / "video.merged.mp4";
  EXPECT_FALSE(run_ffmpeg_into(failing, {"-i", input}, out));
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(run_ffmpeg(t / "no-such-ffmpeg", {}));

  auto working = fake(t / "ok", "for last; do :; done\necho done > \"$last\"\n");
  // The output is not among the arguments given here. The runner has to append it, or the script
  // would write over the input path.
  EXPECT_TRUE(run_ffmpeg_into(working, {"-i", input}, out));
  EXPECT_EQ(read_file(out), "done\n");
}

TEST(FfmpegRun, CancelStopsTheRun) {
  TempDir t;
  auto stubborn = fake(t / "bin", "trap '' TERM\nwhile :; do sleep 0.1; done\n");
  // With exec the sleep takes the place of the shell, so the signal reaches it directly.
  auto polite = fake(t / "bin2", "exec sleep 30\n");
  for (const auto& program : {polite, stubborn}) {
    std::atomic<bool> cancel{false};
    auto started = std::chrono::steady_clock::now();
    std::thread cancel_later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel = true;
    });
    auto out = t / "out.mp4";
    bool ok = run_ffmpeg_into(program, {}, out, [&] { return cancel.load(); });
    // Joined before the checks and before cancel goes out of scope, because the thread holds a
    // reference to it.
    cancel_later.join();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(fs::exists(out));
    // TERM ends the polite one at once; the stubborn one is killed after the grace.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8)) << program;
  }
  // A job cancelled before the run starts nothing.
  auto record = t / "started";
  auto never = fake(t / "never", "touch '" + record.string() + "'\n");
  EXPECT_FALSE(run_ffmpeg(never, {}, [] { return true; }));
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace wendrill_core
