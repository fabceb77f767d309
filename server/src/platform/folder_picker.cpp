#include "platform/folder_picker.h"

#include "json/utf8.h"
#include "platform/program_search.h"
#include "runtime/child_process.h"

namespace wendrill {

std::optional<std::vector<std::string>> folder_picker_command(const std::string& path_list) {
  if (auto p = find_program("zenity", path_list)) {
    return std::vector<std::string>{p->string(), "--file-selection", "--directory"};
  }
  if (auto p = find_program("kdialog", path_list)) {
    return std::vector<std::string>{p->string(), "--getexistingdirectory"};
  }
  return std::nullopt;
}

std::optional<std::string> run_folder_picker(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  wendrill_core::RunOptions options;
  options.timeout = std::chrono::hours(12);  // the user may take their time
  options.max_capture = 64 * 1024;
  auto ran = wendrill_core::run_program(argv.front(), {argv.begin() + 1, argv.end()}, options);
  if (!ran || ran->exit_code() != 0) return std::nullopt;
  std::string out = std::move(ran->out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.empty()) return std::nullopt;
  return wendrill_core::json::make_valid_utf8(out);
}

std::optional<std::string> pick_folder() {
  auto argv = folder_picker_command(search_path());
  if (!argv) return std::nullopt;
  return run_folder_picker(*argv);
}

}  // namespace wendrill
