#pragma once
// Moving finished files without ever replacing a file that is already there.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace wendrill_core {

// A file name's stem and extension, as a path's file name splits: "a.tar.gz"
// is ("a.tar", "gz"), ".profile" is (".profile", none), "a." is ("a", ""),
// "" and ".." have neither.
struct FileNameParts {
  std::optional<std::string> stem;
  std::optional<std::string> extension;
};
FileNameParts split_file_name(std::string_view name);

// `stem`, " (", n, ")" and the extension with its dot (nothing when none):
// "clip (1).mkv".
std::string numbered_file_name(std::string_view stem, unsigned n, const std::optional<std::string>& extension);

// Renames `from` to `to` only when nothing exists at `to` (renameat2 with
// RENAME_NOREPLACE; link and unlink where the file system lacks it). An
// existing target gives errc::file_exists and leaves both untouched.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The same between names relative to two folders' descriptors.
std::error_code rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to);

// Moves `from` into `folder` under `name`, or, when that is taken, under the
// first free "stem (n).ext" for n = 1 .. max_number ("download" as the stem of
// a name without one). The new path, or none when every name is taken or the
// move fails; the file then stays where it is.
std::optional<std::filesystem::path> move_to_free_name(const std::filesystem::path& from,
                                                       const std::filesystem::path& folder, std::string_view name,
                                                       unsigned max_number = 999);

// The same from the entry `from` of `from_dir` into the folder `to_dir` (whose path is
// `folder`), every look and rename through the descriptors.
std::optional<std::filesystem::path> move_to_free_name_at(int from_dir, const std::string& from, int to_dir,
                                                          const std::filesystem::path& folder, std::string_view name,
                                                          unsigned max_number = 999);

// The first of `name` and "stem (n).ext" for n = 1 .. max_number under which no entry
// (a dangling link included) is in `folder`; none when every one is taken. Nothing is
// created: the caller renames onto it without replacing.
std::optional<std::filesystem::path> first_free_name(const std::filesystem::path& folder, std::string_view name,
                                                     unsigned max_number = 999);
// The same in the folder held by `dir_fd` (whose path is `folder`).
std::optional<std::filesystem::path> first_free_name_at(int dir_fd, const std::filesystem::path& folder,
                                                        std::string_view name, unsigned max_number = 999);

// Creates an empty file at `wanted`, or, when something is there, at the
// first free "stem (n).ext" for n = 1 .. max_number, without ever opening an
// existing file; the name is then the caller's to overwrite (an ffmpeg
// output). None when every name is taken or the file cannot be created.
std::optional<std::filesystem::path> reserve_free_file(const std::filesystem::path& wanted, unsigned max_number = 999);

}  // namespace wendrill_core
