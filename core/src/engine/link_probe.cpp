#include "engine/link_probe.h"

#include <algorithm>

#include <fmt/format.h>

#include "http/reason_phrase.h"

namespace wendrill_core {

namespace asio = boost::asio;

bool is_refused_status(int status) { return status == 401 || status == 403 || status == 404 || status == 410; }

namespace {

// "bytes a-b/*": the server does not know the size.
bool content_range_total_unknown(std::string_view v) {
  auto slash = v.find('/');
  return slash != std::string_view::npos && v.substr(slash + 1) == "*";
}

// One request, its head under the limit when there is one; none when the limit came first.
asio::awaitable<std::optional<CoreResult<HttpResponse>>> send_within(const HttpClient& client, HttpRequest request,
                                                                     std::optional<std::chrono::milliseconds> limit) {
  if (!limit) co_return co_await client.send(std::move(request));
  co_return co_await client.send_within(std::move(request), *limit);
}

bool any_answer(const HttpResponse&) { return true; }

}  // namespace

asio::awaitable<CoreResult<ProbeAnswer>> ask_about_link(HttpClient client, std::string url, HeaderList headers,
                                                        HeadWillDo head_will_do,
                                                        std::optional<std::chrono::milliseconds> per_request) {
  {
    HttpRequest head;
    head.method = HttpMethod::Head;
    head.url = url;
    for (const auto& [name, value] : headers) head.headers.emplace_back(name, value);
    const std::chrono::milliseconds head_limit =
        per_request ? std::min<std::chrono::milliseconds>(*per_request, kHeadAnswerLimit) : kHeadAnswerLimit;
    auto answer = co_await send_within(client, std::move(head), head_limit);
    if (answer && *answer && (*answer)->status() >= 200 && (*answer)->status() <= 299 && head_will_do(**answer)) {
      co_return ProbeAnswer{false, std::move(**answer)};
    }
  }

  HttpRequest get;
  get.method = HttpMethod::Get;
  get.url = url;
  get.range = "bytes=0-0";
  for (const auto& [name, value] : headers) get.headers.emplace_back(name, value);
  auto answer = co_await send_within(client, std::move(get), per_request);
  if (!answer) co_return fail(CoreError::http("probe timed out"));
  if (!*answer) co_return fail(std::move(*answer).error());
  co_return ProbeAnswer{true, std::move(**answer)};
}

asio::awaitable<CoreResult<ResponseInfo>> probe_link(HttpClient client, std::string url, HeaderList headers,
                                                     std::chrono::milliseconds head_within) {
  // The transport reports no body length beyond Content-Length, which
  // read_response_headers reads itself.
  auto asked = co_await ask_about_link(std::move(client), std::move(url), std::move(headers), any_answer, head_within);
  if (!asked) co_return fail(std::move(asked).error());
  if (!asked->ranged) co_return read_response_headers(asked->response.headers(), std::nullopt);
  const HttpResponse& answer = asked->response;
  const int status = answer.status();
  // The body is of no use; dropping the answer ends the transfer.
  if (status == 206) {
    ResponseInfo info = read_response_headers(answer.headers(), std::nullopt);
    auto range = header_text(answer.headers(), "Content-Range");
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
    co_return read_response_headers(answer.headers(), std::nullopt);
  }
  // Not even the first byte exists: the resource is there, and empty. The answer's own
  // headers describe its error page, not the file.
  if (status == 416 && content_range_total(header_text(answer.headers(), "Content-Range")) == 0u) {
    ResponseInfo empty;
    empty.total_bytes = 0;
    empty.accept_ranges = true;
    co_return empty;
  }
  if (is_refused_status(status)) co_return fail(CoreError::expired(static_cast<std::uint16_t>(status)));
  co_return fail(CoreError::other("probe failed with status " + status_text(status)));
}

}  // namespace wendrill_core
