#pragma once
// Absolute URLs and the resolution of references against them, as a browser
// does it for http(s): relative references, and characters a browser would
// percent-encode (spaces, quotes, angle brackets, controls, non-ASCII bytes).
// Parsing itself is libcurl's URL API.
#include <string>
#include <string_view>

#include "base/core_error.h"

struct Curl_URL;

namespace wendrill_core {

class Url {
 public:
  // Parses an absolute URL; a reference without a scheme is refused.
  static CoreResult<Url> parse(std::string_view text);

  // Resolves `reference` against this URL (an absolute reference is used
  // as it is). The result never carries this URL's fragment.
  CoreResult<Url> join(std::string_view reference) const;

  // The serialised form: lower-case scheme and host, default port dropped,
  // dot segments removed.
  const std::string& str() const { return text_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  // The path, always starting with "/" for http(s).
  const std::string& path() const { return path_; }

  bool operator==(const Url& other) const { return text_ == other.text_; }

 private:
  static CoreResult<Url> from_handle(Curl_URL* u);

  std::string text_;
  std::string scheme_;
  std::string host_;
  std::string path_;
};

// A link as it may appear in a log: user name, password, query and fragment can carry
// tokens, so they are dropped ("?…" marks a dropped query). Not for requests.
std::string url_for_log(std::string_view text);

}  // namespace wendrill_core
