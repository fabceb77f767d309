// The readers of what an answer's headers say about its file: size, ranges, type, the
// offered name and the validators, and whether it is still the file a download began
// with. Input: "Name: value" lines. A name offered by the server always becomes one that
// is safe to create in a folder.
#include <cstdint>
#include <string>

#include "engine/file_naming.h"
#include "transfer/served_file.h"
#include "fuzz_support.h"
#include "json/utf8.h"

using namespace wendrill_core;
using wendrill_fuzz::expect;

namespace {

void expect_safe_name(const std::string& name) {
  expect(!name.empty() && name != "." && name != "..", "an unusable file name", name);
  expect(name.size() <= kMaxFileNameBytes, "a file name over the byte limit", name);
  // Checked before the characters are counted, because the count below relies on well-formed
  // UTF-8.
  expect(json::make_valid_utf8(name) == name, "a file name that is not UTF-8", name);
  std::size_t chars = 0;
  for (const char c : name) {
    // Where char is signed, a byte from 0x80 up would be negative and fail the 0x20 test, so
    // non-ASCII names would be refused without the cast.
    const auto b = static_cast<unsigned char>(c);
    expect(b >= 0x20 && b != 0x7F && c != '/' && c != '\\', "a file name with a separator or a control", name);
    // Continuation bytes have the top bits 10 and are not counted, so each character counts once,
    // by its first byte. The two bytes C3 A9 add one: C3 masks to C0 and is counted, A9 masks to
    // 80 and is not.
    if ((b & 0xC0) != 0x80) ++chars;
  }
  expect(chars <= kMaxFileNameChars, "a file name over the character limit", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = wendrill_fuzz::as_text(data, size);
  HeaderMap headers;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const auto line = text.substr(0, nl);
    const auto colon = line.find(':');
    // The first colon splits the line, so "A: b:c" gives the name A and the value "b:c". A line
    // without a colon is skipped. Only leading spaces are dropped below; a tab or a trailing
    // carriage return stays in the value for the readers to deal with.
    if (colon != std::string_view::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      headers.add(std::string(line.substr(0, colon)), std::string(value));
    }
    // The line break goes with its line. Without the extra one, a text starting with a line break
    // would remove nothing and the loop would never end.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }

  const ResponseInfo info = read_response_headers(headers, 7);
  for (const auto* v : {&info.content_type, &info.validators.etag, &info.validators.last_modified}) {
    if (!*v) continue;
    for (const char c : **v) {
      const auto b = static_cast<unsigned char>(c);
      // Accepts a tab and the bytes 0x20 to 0x7E; a carriage return left by the splitting above
      // must therefore not reach any of these three fields.
      expect(b == '\t' || (b >= 0x20 && b <= 0x7E), "a header value with a control or non-ASCII byte was taken", **v);
    }
  }
  if (info.filename) expect_safe_name(sanitize_file_name(*info.filename));
  for (const auto& [name, value] : headers) {
    // Every value goes through every reader whatever its header is called, so an input reaches
    // them without having to spell the right name.
    if (auto offered = content_disposition_file_name(value)) expect_safe_name(sanitize_file_name(*offered));
    expect_safe_name(sanitize_file_name(value));
    expect_safe_name(file_name_from_url_path("/" + value));
    if (const auto total = content_range_total(value)) {
      expect(content_range_total_text(value).has_value(), "a total without its text", value);
      // The total printed afresh may be shorter than the text it was read from, never longer: 005
      // would print as 5, one digit against three.
      expect(std::to_string(*total).size() <= content_range_total_text(value)->size(), "a total longer than its text",
             value);
    }
    (void)content_range_first(value);
    (void)is_playlist_type(value);
  }

  // The same answer compared with files known by different validators.
  const ServedFile known[] = {
      {},
      {{"\"abc\"", std::nullopt}, 5},
      {{"W/\"abc\"", "Wed, 21 Oct 2015 07:28:00 GMT"}, std::nullopt},
      {{std::nullopt, "Wed, 21 Oct 2015 07:28:00 GMT"}, 1024},
  };
  // Four known files, two statuses and both settings of the flag give sixteen comparisons for each
  // input.
  for (const auto& file : known) {
    for (const int status : {200, 206}) {
      for (const bool sent_if_range : {false, true}) {
        const auto answer = match_answer(file, status, headers, sent_if_range);
        if (answer.match == FileMatch::Same && file.total) {
          // A 206 carries a part, so the size of the whole file is taken from its Content-Range;
          // otherwise it comes from the headers as read above. With a known total of 1024, "bytes
          // 0-99/2048" must not count as the same file. An answer that gives no total passes, as
          // there is nothing to compare.
          const auto now_total = status == 206 ? content_range_total(header_text(headers, "Content-Range"))
                                               : read_response_headers(headers, std::nullopt).total_bytes;
          expect(!now_total || *now_total == *file.total, "another size counted as the same file");
        }
        (void)shows_other_file(file, status, headers, sent_if_range);
      }
    }
    (void)if_range_value(shared_validators(file.validators, info.validators));
  }
  return 0;
}
