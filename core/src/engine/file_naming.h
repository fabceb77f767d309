#pragma once
// File names for downloads, and what the headers of an answer say about the resource.
// Pure functions; none of them fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/resume_mark.h"
#include "http/headers.h"

namespace wendrill_core {

inline constexpr std::string_view kDefaultFileName = "download.bin";
inline constexpr std::size_t kMaxFileNameChars = 180;
inline constexpr std::size_t kMaxFileNameBytes = 255;  // NAME_MAX of Linux file systems

struct ResponseInfo {
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> content_type;  // as sent
  std::optional<std::string> filename;      // from Content-Disposition, not yet sanitized
  bool accept_ranges = false;
  FileValidators validators;  // ETag and Last-Modified, as sent
};

// A name safe to create in a folder: path separators, reserved, control and bidirectional
// control characters become "_", white space and dots are trimmed from both ends (after a
// cut as well), an empty result becomes "download.bin"; at most 180 characters and 255
// bytes (a byte cut keeps the extension). Bytes that are not UTF-8 become U+FFFD.
std::string sanitize_file_name(std::string_view name);

// The name from the last segment of a parsed URL's path (percent-encoded, without query
// or fragment), not percent-decoded; "download.bin" when the path is empty, relative or
// ends in "/".
std::string file_name_from_url_path(std::string_view path);
template <class ParsedUrl>
std::string file_name_from_url(const ParsedUrl& url) {
  return file_name_from_url_path(url.path());
}

// The complete length of a Content-Range value ("bytes 0-0/5242880" -> 5242880); none
// without a "/" or when the length is not a plain decimal 64-bit number (e.g. "*").
std::optional<std::uint64_t> content_range_total(std::optional<std::string_view> value);
// The text of that length as sent: after the first "/" up to the next one; none without a "/".
std::optional<std::string_view> content_range_total_text(std::string_view value);

// A link is a stream by name when its path ends in ".m3u8" (ASCII letters in any case), and
// by type when its Content-Type names "mpegurl" (ASCII letters in any case).
bool path_names_a_playlist(std::string_view path);
bool is_playlist_type(std::string_view content_type);

// The first byte of a Content-Range value "bytes a-b/total"; none when it has another form.
std::optional<std::uint64_t> content_range_first(std::string_view value);

// The first value under `name` when it holds only visible ASCII and tabs; else none.
std::optional<std::string_view> header_text(const HeaderMap& headers, std::string_view name);

// Size, range support, content type and offered file name; the size falls back to
// `fallback_total` when Content-Length is absent or not a number. Content-Disposition
// counts unless it holds a control byte (its bytes beyond ASCII may be a name's).
ResponseInfo read_response_headers(const HeaderMap& headers, std::optional<std::uint64_t> fallback_total);

// The file name a Content-Disposition value offers, as UTF-8: the parameters are matched
// by their whole names; filename* (charset, language, percent-encoded bytes; ISO-8859-1
// converted, any other charset read as UTF-8) before filename (a token or quoted string,
// raw bytes read as UTF-8 when they are that, else as ISO-8859-1). A filename* without its
// two apostrophes is passed over.
std::optional<std::string> content_disposition_file_name(std::string_view value);

}  // namespace wendrill_core
