/*
 * Finds a free path by trying the wanted name, then numbered ones, then one with a fresh uuid, and
 * recognises names of those forms made from the default. Both sides cut names with
 * split_file_name, so they must keep agreeing on the format. Nothing is created or reserved here:
 * the answer holds only while the caller keeps other choosers out.
 */
#include "engine/job_naming.h"

#include <sys/stat.h>

#include <algorithm>

#include "engine/file_naming.h"
#include "engine/resume_mark.h"
#include "json/utf8.h"

namespace wendrill_core {

namespace {

// lstat does not follow links, so a symbolic link whose target is gone still counts as a taken
// name.
bool name_on_disk(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

bool is_placeholder_name(std::string_view filename) {
  std::string stem;
  std::string ext;
  split_file_name(std::string(kDefaultFileName), stem, ext);
  if (filename == kDefaultFileName) return true;
  // The size test keeps stem and extension from overlapping and leaves at least one character
  // between them.
  if (!filename.starts_with(stem) || !filename.ends_with(ext) || filename.size() <= stem.size() + ext.size())
    return false;
  const std::string_view middle = filename.substr(stem.size(), filename.size() - stem.size() - ext.size());
  // " (2)" has 4 characters and leaves "2" as the number; " ()" has 3 and is refused. A leading
  // zero is refused too, as the numbering never writes one.
  if (middle.size() > 3 && middle.starts_with(" (") && middle.ends_with(")")) {
    const std::string_view n = middle.substr(2, middle.size() - 3);
    return n.front() != '0' && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return middle.starts_with("-") && Uuid::parse(middle.substr(1)).ok();
}

// The last dot divides, so "a.tar.gz" gives "a.tar" and ".gz"; ".profile" is all stem, as its only
// dot comes first.
void split_file_name(const std::string& name, std::string& stem, std::string& ext) {
  const auto dot = name.rfind('.');
  if (name.empty()) {
    stem = "download";
    ext.clear();
  } else if (name == ".." || dot == std::string::npos || dot == 0) {
    stem = name;
    ext.clear();
  } else {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
}

ChosenPath choose_unique_path(const Engine& engine, const std::filesystem::path& folder, const std::string& name,
                              const std::optional<Uuid>& self) {
  // The self job's own path and mark do not count against it.
  std::optional<std::string> own_path;
  if (self) {
    if (const JobEntryPtr e = engine.jobs().find(*self)) {
      // The entry's lock covers only this copy and is released before the disk and the index are
      // asked.
      std::lock_guard lock(e->mutex);
      own_path = e->job.save_path;
    }
  }
  const JobIndex& index = engine.jobs().index();
  const std::string* except = own_path ? &*own_path : nullptr;
  // A path is free when neither it nor the place of its resume mark holds anything: the
  // mark must never land on a file the job did not make.
  auto free_at = [&](const std::filesystem::path& p) {
    const std::filesystem::path mark = resume_mark_path(p);
    return !name_on_disk(p) && !name_on_disk(mark) && !index.path_taken(p.string(), except) &&
           !index.path_taken(mark.string(), except);
  };
  auto chosen = [&](const std::filesystem::path& p) {
    ChosenPath c;
    c.filename = p.has_filename() ? json::make_valid_utf8(p.filename().string()) : name;
    c.save_path = json::make_valid_utf8(p.string());
    return c;
  };

  std::filesystem::path candidate = folder / name;
  if (free_at(candidate)) return chosen(candidate);
  std::string stem;
  std::string ext;
  split_file_name(name, stem, ext);
  for (int n = 1; n <= 999; ++n) {
    candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
    if (free_at(candidate)) return chosen(candidate);
  }
  // A random uuid makes a clash negligible, so this name is taken without another test.
  candidate = folder / (stem + "-" + Uuid::new_v4().to_string() + ext);
  return chosen(candidate);
}

}  // namespace wendrill_core
