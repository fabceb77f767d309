#pragma once
// One file-type rule of auto-sort: files with one of the extensions go into the folder.
#include <string>
#include <vector>

namespace wendrill_core {

namespace json {
class Reader;
class Writer;
}  // namespace json

struct SortRule {
  std::string name;
  std::vector<std::string> extensions;  // lower case, without the dot
  std::string folder;

  friend bool operator==(const SortRule&, const SortRule&) = default;
};

SortRule make_sort_rule(std::string name, std::string folder, std::vector<std::string> extensions);

// The six built-in rules (Video, Audio, Images, Documents, Archives, Programs), built afresh.
std::vector<SortRule> default_sort_rules();

// JSON: {"name":…,"extensions":[…],"folder":…}, or the array of the three values.
bool read_json(json::Reader& r, SortRule& rule);
void write_json(json::Writer& w, const SortRule& rule);

}  // namespace wendrill_core
