// Finding the desktop's launcher on PATH (stand-in programs in a temporary folder).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/default_handler.h"
#include "platform/folder_picker.h"
#include "support/temp_dir.h"

namespace {

using namespace wendrill;

std::string script(const std::filesystem::path& dir, const std::string& name, const std::string& body,
                   bool executable = true) {
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), executable ? 0755 : 0644);
  return path.string();
}

TEST(DesktopPrograms, LaunchersFromThePath) {
  wendrill_test::TempDir tmp{"wendrill-desktop"};
  const auto a = tmp.path() / "a", b = tmp.path() / "b";
  const std::string path_list = a.string() + "::relative:" + b.string();
  EXPECT_EQ(open_command("/x", path_list), std::nullopt);

  script(a, "xdg-open", "exit 0", false);  // not executable: skipped
  const std::string gio = script(b, "gio", "exit 0");
  EXPECT_EQ(open_command("/home/u/Downloads", path_list), (std::vector<std::string>{gio, "open", "/home/u/Downloads"}));
  const std::string xdg = script(b, "xdg-open", "exit 0");
  EXPECT_EQ(open_command("/f", path_list), (std::vector<std::string>{xdg, "/f"}));
}

}  // namespace
