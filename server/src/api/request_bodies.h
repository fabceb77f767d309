/*
 * Declares the structs that request bodies are parsed into, and one parser per struct that returns
 * either the filled struct or a ReadError. The parsers check the JSON's shape; what the values
 * mean is left to the caller.
 */
#pragma once
// The small request bodies of the local API, read with the strict record reader.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_records/power_action.h"
#include "base/result.h"
#include "json/json_error.h"

namespace wendrill {

struct CaptureBody {
  std::string url;
  // Optional fields stay empty when the client leaves them out, which differs from an empty
  // string.
  std::optional<std::string> filename;
  std::optional<std::string> title;
  std::optional<std::string> referrer;
  std::optional<std::string> page_url;
  std::optional<std::string> user_agent;
  std::optional<std::string> kind;
};

struct LimitBody {
  // Unset is distinct from 0, so callers must handle the two separately.
  std::optional<std::uint64_t> bytes_per_sec;
};

struct AutoDeleteBody {
  std::optional<std::uint64_t> after_secs;
};

struct RefreshBody {
  std::string url;
  std::optional<std::string> referer;
};

struct PowerBody {
  // The initial value is no default for clients: the reader requires the key.
  PowerAction armed = PowerAction::None;
};

using wendrill_core::json::ReadError;
wendrill_core::Result<CaptureBody, ReadError> capture_body_from_json(std::string_view text);
wendrill_core::Result<LimitBody, ReadError> limit_body_from_json(std::string_view text);
wendrill_core::Result<AutoDeleteBody, ReadError> auto_delete_body_from_json(std::string_view text);
wendrill_core::Result<RefreshBody, ReadError> refresh_body_from_json(std::string_view text);
wendrill_core::Result<PowerBody, ReadError> power_body_from_json(std::string_view text);

}  // namespace wendrill
