#pragma once
// Finding a desktop program (the opener, the folder picker) on PATH.
#include <filesystem>
#include <optional>
#include <string>

namespace wendrill {

// The first executable file named `name` in the ':'-separated folder list.
// Relative entries (an empty one means the working folder) are skipped.
std::optional<std::filesystem::path> find_program(const std::string& name, const std::string& path_list);

// This process's PATH, or the usual folders when it has none.
std::string search_path();

}  // namespace wendrill
