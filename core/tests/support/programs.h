#pragma once
// Running outside programs from tests (ffmpeg, openssl, coreutils) without a
// shell, and scratch folders that remove themselves.
#include <filesystem>
#include <string>
#include <vector>

namespace wendrill_test {

struct ProgramResult {
  int exit_code = -1;  // -1: did not start or ended by a signal
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs argv[0] (searched in PATH) and waits for it.
ProgramResult run_program(const std::vector<std::string>& argv);

// A fresh folder under the temporary folder, removed with its contents.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);
// Writes a shell script and makes it executable.
void write_script(const std::filesystem::path& p, const std::string& body);

}  // namespace wendrill_test
