// The link reader over any text: a link from the user or a page, and a reference a server
// sends (a Location, a playlist line) resolved against it. Input: the link, a line break,
// the reference. A link it gives is http(s) with a host, and reads back as itself; so does
// every resolved reference. The log form never keeps a password or a query.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "http/url.h"

using namespace wendrill_core;
using wendrill_fuzz::expect;

namespace {

void expect_stable(const Url& url) {
  expect(url.scheme() == "http" || url.scheme() == "https", "a link that is not http(s)", url.str());
  expect(!url.host().empty(), "a link without a host", url.str());
  expect(!url.path().empty() && url.path().front() == '/', "a path that does not start with /", url.str());
  auto again = Url::parse(url.str());
  expect(again.ok(), "a printed link does not read back", url.str());
  expect(again->str() == url.str() && again->host() == url.host() && again->path() == url.path(),
         "a printed link reads back as another", url.str() + "\n" + again->str());
}

void expect_log_form(std::string_view text) {
  const std::string shown = url_for_log(text);
  const auto query = text.find_first_of("?#");
  // A link that begins with a scheme: its authority keeps only the host (and port).
  if (const auto scheme_end = text.find("://");
      scheme_end != std::string_view::npos && text.find_first_of("/?#") > scheme_end) {
    const auto authority = std::string_view(shown).substr(scheme_end + 3);
    expect(authority.substr(0, authority.find_first_of("/?#")).find('@') == std::string_view::npos,
           "the log form keeps the user part", shown);
  }
  if (query != std::string_view::npos && text[query] == '?') {
    expect(shown.ends_with("?\u2026"), "the log form keeps the query", shown);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = wendrill_fuzz::as_text(data, size);
  const auto nl = text.find('\n');
  const auto link = text.substr(0, nl);
  const auto reference = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);

  expect_log_form(link);
  auto url = Url::parse(link);
  if (!url) {
    (void)error_message(url.error());
    static const Url fallback = *Url::parse("http://127.0.0.1/a/b/c?q=1#f");
    url = fallback;
  } else {
    expect_stable(*url);
  }
  auto joined = url->join(reference);
  if (joined) {
    expect_stable(*joined);
    expect(joined->str().find('#') == std::string::npos || !reference.empty(),
           "an empty reference kept the base's fragment", joined->str());
  }
  return 0;
}
