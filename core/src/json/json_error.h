#pragma once
// The error of a refused record read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace wendrill_core::json {

// Syntax: the text is not strict JSON (the local API answers 400).
// Shape: well-formed JSON that does not fit the record (the local API answers 422).
enum class ErrorCategory : std::uint8_t { Syntax, Shape };

// One step of the path from the top of the document to the failing value:
// an object key or a list position counted from 0.
using PathSegment = std::variant<std::string, std::size_t>;

struct ReadError {
  ErrorCategory category = ErrorCategory::Syntax;
  std::string reason;  // e.g. "missing field `url`"
  std::size_t line = 1;
  std::size_t column = 0;
  std::vector<PathSegment> path;

  bool is_syntax() const { return category == ErrorCategory::Syntax; }
  bool is_shape() const { return category == ErrorCategory::Shape; }

  // "{reason} at line {line} column {column}": the message of the refused read.
  std::string message() const;
  // The path as text: keys joined by ".", positions as "[i]"; "." when empty,
  // e.g. "schedule[0].start".
  std::string path_text() const;
  // message() prefixed by "{path}: " unless the path is empty.
  std::string message_with_path() const;
};

}  // namespace wendrill_core::json
