#pragma once
// What the fuzz targets share: the input as text, the report of a broken promise, and a
// private folder for the readers of files.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <stdlib.h>

namespace wendrill_fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A reader broke what it promises: say what, and abort so the fuzzer keeps the input.
[[noreturn]] inline void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "broken promise: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void expect(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) broken(what, detail);
}

// A folder of this process's own, made on first use and removed at exit. Kept on the heap
// so that it outlives the exit handler that removes it.
inline const std::filesystem::path& work_folder() {
  static const std::filesystem::path* folder = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wendrill-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) broken("cannot make a work folder");
    auto* made = new std::filesystem::path(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(work_folder(), ec);
    });
    return made;
  }();
  return *folder;
}

}  // namespace wendrill_fuzz
