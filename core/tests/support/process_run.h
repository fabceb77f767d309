#pragma once
// Running a test peer program (curl, python3) with an argument list and a deadline.
#include <chrono>
#include <string>
#include <vector>

namespace wendrill_test {

struct ProcessResult {
  int exit_code = -1;     // -1: killed at the deadline or not started
  bool timed_out = false;
  std::string out;        // standard output
  std::string err;        // standard error
};

// Starts argv[0] (searched on PATH) with the rest as arguments, feeds `input` to its
// standard input, and waits at most `timeout`; a program still running then is killed.
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const std::string& input = {});

}  // namespace wendrill_test
