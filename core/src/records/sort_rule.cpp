#include "records/sort_rule.h"

#include <utility>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace wendrill_core {

SortRule make_sort_rule(std::string name, std::string folder, std::vector<std::string> extensions) {
  return SortRule{std::move(name), std::move(extensions), std::move(folder)};
}

std::vector<SortRule> default_sort_rules() {
  std::vector<SortRule> rules;
  rules.reserve(6);
  rules.push_back(make_sort_rule("Video", "Videos", {"mp4", "mkv", "avi", "mov", "wmv", "webm", "flv", "ts", "m4v"}));
  rules.push_back(make_sort_rule("Audio", "Music", {"mp3", "flac", "wav", "aac", "m4a", "ogg", "opus", "wma"}));
  rules.push_back(
      make_sort_rule("Images", "Pictures", {"jpg", "jpeg", "png", "gif", "webp", "bmp", "svg", "heic", "tiff"}));
  rules.push_back(make_sort_rule("Documents", "Documents",
                                 {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "epub", "csv", "rtf"}));
  rules.push_back(make_sort_rule("Archives", "Archives", {"zip", "rar", "7z", "tar", "gz", "bz2", "xz", "iso"}));
  rules.push_back(make_sort_rule("Programs", "Programs", {"exe", "msi", "msix", "apk", "dmg", "deb", "appx"}));
  return rules;
}

bool read_json(json::Reader& r, SortRule& rule) {
  using json::required;
  return r.read_record(
      "SortRule",
      {required("name", rule.name), required("extensions", rule.extensions), required("folder", rule.folder)}, 3);
}

void write_json(json::Writer& w, const SortRule& rule) {
  w.begin_object()
      .field("name", rule.name)
      .field("extensions", rule.extensions)
      .field("folder", rule.folder)
      .end_object();
}

void write_sort_rules(json::Writer& w, const std::vector<SortRule>& rules) { w.field("sort_rules", rules); }

bool read_sort_rules(json::Reader& r, std::vector<SortRule>& rules) { return json::read_value(r, rules); }

}  // namespace wendrill_core
