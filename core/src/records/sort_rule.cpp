/*
 * Supplies the built-in auto-sort rules and the JSON form of a rule. default_sort_rules builds its
 * list through make_sort_rule, while read_json and write_json share one field list and so agree on
 * keys and order.
 */
#include "records/sort_rule.h"

#include <utility>

#include "json/record_fields.h"

namespace wendrill_core {

// The folder comes before the extensions here but after them in SortRule. The initializer goes by
// position, so it has to follow the struct's order.
SortRule make_sort_rule(std::string name, std::string folder, std::vector<std::string> extensions) {
  return SortRule{std::move(name), std::move(extensions), std::move(folder)};
}

std::vector<SortRule> default_sort_rules() {
  std::vector<SortRule> rules;
  // Matches the six push_backs below, so the vector doesn't reallocate while it fills.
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

namespace {

// All three keys are required. Their order is also that of the array form, so moving a line
// changes which value lands in which member.
constexpr auto kSortRuleFields = [](auto& rule, auto&& each) {
  each("name", rule.name, json::Presence::Required);
  each("extensions", rule.extensions, json::Presence::Required);
  each("folder", rule.folder, json::Presence::Required);
};

}  // namespace

bool read_json(json::Reader& r, SortRule& rule) { return json::read_fields(r, "SortRule", rule, kSortRuleFields, 3); }

void write_json(json::Writer& w, const SortRule& rule) { json::write_fields(w, rule, kSortRuleFields); }

}  // namespace wendrill_core
