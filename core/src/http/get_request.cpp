#include "http/get_request.h"

#include <charconv>

namespace wendrill_core {

HttpRequest build_get_request(const Url& url, const std::vector<HeaderPair>& headers) {
  HttpRequest req;
  req.method = HttpMethod::Get;
  req.url = url.str();
  for (const auto& h : headers) req.headers.emplace_back(h.name, h.value);
  return req;
}

std::optional<std::uint64_t> declared_length(const HttpResponse& response) {
  auto v = response.headers().get("content-length");
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc{} || p != v->data() + v->size()) return std::nullopt;
  return n;
}

}  // namespace wendrill_core
