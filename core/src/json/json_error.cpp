/*
 * Turns the fields of a refused read into text, putting the path before the message only when
 * there is one.
 */
#include "json/json_error.h"

namespace wendrill_core::json {

std::string ReadError::message() const {
  return reason + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string ReadError::path_text() const {
  if (path.empty()) return ".";
  std::string out;
  bool first = true;
  for (const auto& seg : path) {
    if (const auto* key = std::get_if<std::string>(&seg)) {
      // Only a key that is not the first takes a dot, so the path 2, "a", "b" reads "[2].a.b".
      if (!first) out += '.';
      out += *key;
    } else {
      out += '[';
      out += std::to_string(std::get<std::size_t>(seg));
      out += ']';
    }
    first = false;
  }
  return out;
}

std::string ReadError::message_with_path() const {
  if (path.empty()) return message();
  return path_text() + ": " + message();
}

}  // namespace wendrill_core::json
