#pragma once
#include <filesystem>

namespace wendrill {

// Creates the data folder and its parents; a folder made here is its owner's only, as it
// holds links with tokens. A failure is left to show when the store opens.
void create_private_folder(const std::filesystem::path& folder);

}  // namespace wendrill
