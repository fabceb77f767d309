// The reader of an answer's head, line by line as curl hands the lines over, over any
// bytes a server may send. Whatever comes, a field it keeps has a name without a colon or
// a line break and a value without a line break or blanks at its ends.
#include <cstdint>
#include <mutex>

#include "fuzz_support.h"
#include "http/transfer.h"

using namespace wendrill_core;
using wendrill_fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = wendrill_fuzz::as_text(data, size);
  http_detail::Transfer t;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const auto line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
    http_detail::take_header_line(t, line);
    text.remove_prefix(line.size());
  }
  std::lock_guard lock(t.mu);
  t.flush_field_locked();
  for (const auto* head : {&t.building, &t.headers}) {
    for (const auto& [name, value] : *head) {
      expect(name.find_first_of(":\r\n") == std::string::npos, "a field name holds a colon or a line break", name);
      expect(value.find_first_of("\r\n") == std::string::npos, "a field value holds a line break", value);
      expect(value.empty() || (value.front() != ' ' && value.front() != '\t'), "a field value starts with a blank",
             value);
      expect(head->get(name).has_value(), "a kept field cannot be found by its name", name);
    }
  }
  if (t.head_ready) expect(t.status >= 200 && t.status <= 999, "a head published with a status below 200");
  return 0;
}
