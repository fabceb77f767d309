#pragma once
// Chooses which ffmpeg a stream download finds for one test: none (PATH emptied and
// WENDRILL_FFMPEG unset), the real one or a fake; the environment is restored at the end.
// Set it from the test's thread before the engine looks for ffmpeg.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace wendrill_test {

class FfmpegChoice {
 public:
  static FfmpegChoice none() { return FfmpegChoice(std::nullopt); }
  static FfmpegChoice program(const std::filesystem::path& p) { return FfmpegChoice(p); }
  ~FfmpegChoice() {
    restore("PATH", path_);
    restore("WENDRILL_FFMPEG", ffmpeg_);
  }

 private:
  explicit FfmpegChoice(std::optional<std::filesystem::path> program)
      : path_(get("PATH")), ffmpeg_(get("WENDRILL_FFMPEG")) {
    ::setenv("PATH", empty_.path().c_str(), 1);
    if (program) {
      ::setenv("WENDRILL_FFMPEG", program->c_str(), 1);
    } else {
      ::unsetenv("WENDRILL_FFMPEG");
    }
  }
  static std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  TempDir empty_{"wendrill-nopath"};
  std::optional<std::string> path_;
  std::optional<std::string> ffmpeg_;
};

}  // namespace wendrill_test
