#pragma once
// Running outside programs from tests (ffmpeg, openssl, coreutils) without a
// shell, and fake programs for them to find.
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace wendrill_test {

struct ProgramResult {
  int exit_code = -1;  // -1: did not start or ended by a signal
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs argv[0] (searched in PATH) and waits for it, at most a minute (run_process with
// output captured; kept for the tests written against it).
ProgramResult run_program(const std::vector<std::string>& argv);

// Writes a shell script and makes it executable.
void write_script(const std::filesystem::path& p, const std::string& body);

}  // namespace wendrill_test
