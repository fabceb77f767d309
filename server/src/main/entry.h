#pragma once
#include <string>
#include <vector>

namespace wendrill {

// The program's entry for the arguments after its path; the exit code.
int run_entry(const std::vector<std::string>& args);

}  // namespace wendrill
