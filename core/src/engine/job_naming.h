#pragma once
// Choosing a free file path for a job: nothing may exist there or at its resume mark's
// place ("<path>.wendrill"), and no other registered job may name either as its
// save_path or have its own mark there. Callers hold the engine's naming lock while they
// choose and take the path.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"

namespace wendrill_core {

struct ChosenPath {
  std::string filename;   // the path's last component
  std::string save_path;  // the whole path as text
};

// "name", else "stem (1).ext" … "stem (999).ext", else "stem-<uuid>.ext" in `folder`.
// `self` (when given) is left out of the registered jobs compared with.
ChosenPath choose_unique_path(const Engine& engine, const std::filesystem::path& folder, const std::string& name,
                              const std::optional<Uuid>& self);

// Whether `filename` is the name a link without a name of its own was given: the default
// name, or one of the forms choose_unique_path makes of it when it is taken
// ("download (2).bin", "download-<uuid>.bin"). Such a job takes the name its server offers.
bool is_placeholder_name(std::string_view filename);

// Splits a name into its stem and its extension text (".ext", or empty).
void split_file_name(const std::string& name, std::string& stem, std::string& ext);

}  // namespace wendrill_core
