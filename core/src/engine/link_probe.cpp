#include "engine/link_probe.h"

#include <fmt/format.h>

#include "http/reason_phrase.h"

namespace wendrill_core {

namespace asio = boost::asio;

bool is_refused_status(unsigned status) {
  return status == 401 || status == 403 || status == 404 || status == 410;
}

namespace {

// "bytes a-b/*": the server does not know the size.
bool content_range_total_unknown(std::string_view v) {
  auto slash = v.find('/');
  return slash != std::string_view::npos && v.substr(slash + 1) == "*";
}

}  // namespace

asio::awaitable<CoreResult<ResponseInfo>> probe_link(std::shared_ptr<HttpClient> client,
                                                     std::string url, HeaderList headers) {
  {
    HttpRequest head = HttpRequest::head(url);
    for (const auto& [name, value] : headers) head.add_header(name, value);
    auto answer = co_await client->send(std::move(head));
    if (answer && answer->status() >= 200 && answer->status() <= 299) {
      co_return read_response_headers(answer->headers(), answer->content_length());
    }
  }

  HttpRequest get = HttpRequest::get(url);
  get.add_header("Range", "bytes=0-0");
  for (const auto& [name, value] : headers) get.add_header(name, value);
  auto answer = co_await client->send(std::move(get));
  if (!answer) co_return fail(CoreError::http(answer.error().message()));
  const unsigned status = answer->status();
  // The body is of no use; dropping the answer ends the transfer.
  if (status == 206) {
    ResponseInfo info = read_response_headers(answer->headers(), answer->content_length());
    auto range = header_text(answer->headers(), "Content-Range");
    if (range) {
      if (auto total = content_range_total(*range)) {
        info.total_bytes = total;
      } else if (content_range_total_unknown(*range)) {
        info.total_bytes = std::nullopt;  // not the one byte of this answer
      }
    }
    info.accept_ranges = true;
    co_return info;
  }
  if (status >= 200 && status <= 299) {
    co_return read_response_headers(answer->headers(), answer->content_length());
  }
  if (is_refused_status(status)) co_return fail(CoreError::expired(static_cast<std::uint16_t>(status)));
  co_return fail(CoreError::other(fmt::format("probe failed with status {} {}", status, reason_phrase(status))));
}

}  // namespace wendrill_core
