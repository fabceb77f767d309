/*
 * Runs outside programs through run_process with a fixed one-minute deadline, and writes shell
 * scripts that tests can start like any program.
 */
#include "support/programs.h"

#include "support/process_run.h"

namespace wendrill_test {

ProgramResult run_program(const std::vector<std::string>& argv) {
  auto r = run_process(argv, std::chrono::seconds(60));
  return ProgramResult{r.exit_code, std::move(r.out), std::move(r.err)};
}

void write_script(const std::filesystem::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  // Replaces the whole mode with 0750, so the umask plays no part.
  std::filesystem::permissions(
      p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read | std::filesystem::perms::group_exec);
}

}  // namespace wendrill_test
