#include "engine/link_probe.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/file_naming.h"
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

namespace {

HttpRequest probe_get(const std::string& url, const HeaderList& headers, std::optional<std::string> range) {
  HttpRequest get;
  get.method = HttpMethod::Get;
  get.url = url;
  get.range = std::move(range);
  for (const auto& [name, value] : headers) get.headers.emplace_back(name, value);
  return get;
}

asio::awaitable<CoreResult<HttpResponse>> send_probe_get(const HttpClient& client, HttpRequest get,
                                                         std::chrono::milliseconds head_within) {
  auto answer = co_await client.send_within(std::move(get), head_within);
  if (!answer) co_return fail(CoreError::http("probe timed out"));
  co_return std::move(*answer);
}

CoreResult<LinkProbe> refused_probe(int status) {
  if (is_refused_status(status)) return fail(CoreError::expired(static_cast<std::uint16_t>(status)));
  return fail(CoreError::other("probe failed with status " + status_text(status)));
}

}  // namespace

asio::awaitable<CoreResult<LinkProbe>> probe_link(HttpClient client, std::string url, HeaderList headers,
                                                  std::chrono::milliseconds head_within, bool ask_head) {
  if (ask_head) {
    HttpRequest head;
    head.method = HttpMethod::Head;
    head.url = url;
    for (const auto& [name, value] : headers) head.headers.emplace_back(name, value);
    const auto head_limit = std::min<std::chrono::milliseconds>(head_within, kJobHeadLimit);
    auto answer = co_await client.send_within(std::move(head), head_limit);
    // The transport reports no body length beyond Content-Length, which
    // read_response_headers reads itself.
    if (answer && *answer && (*answer)->status() >= 200 && (*answer)->status() <= 299) {
      co_return LinkProbe{read_response_headers((*answer)->headers(), std::nullopt), true, std::nullopt};
    }
  }

  auto sent = co_await send_probe_get(client, probe_get(url, headers, "bytes=0-"), head_within);
  if (!sent) co_return fail(std::move(sent).error());
  HttpResponse answer = std::move(*sent);
  int status = answer.status();
  if (status == 206) {
    LinkProbe probe{read_response_headers(answer.headers(), std::nullopt), false, std::nullopt};
    auto range = header_text(answer.headers(), "Content-Range");
    if (range) {
      if (auto total = content_range_total(*range)) {
        probe.info.total_bytes = total;
      } else if (content_range_total_unknown(*range)) {
        probe.info.total_bytes = std::nullopt;  // not the bytes of this answer
      }
    }
    probe.info.accept_ranges = true;
    if (range && content_range_first(*range) == 0u) probe.answer = std::move(answer);
    co_return probe;
  }
  // Not even the first byte exists: the resource is there, and empty. The answer's own
  // headers describe its error page, not the file.
  if (status == 416 && content_range_total(header_text(answer.headers(), "Content-Range")) == 0u) {
    LinkProbe empty;
    empty.info.total_bytes = 0;
    empty.info.accept_ranges = true;
    co_return empty;
  }
  bool plain = false;
  if (status == 400 || status == 416) {
    // A range refused outright, as some servers do for an empty or small file: the plain
    // GET says what the file is.
    auto whole = co_await send_probe_get(client, probe_get(url, headers, std::nullopt), head_within);
    if (!whole) co_return fail(std::move(whole).error());
    answer = std::move(*whole);
    status = answer.status();
    plain = true;
  }
  if (status >= 200 && status <= 299) {
    LinkProbe probe{read_response_headers(answer.headers(), std::nullopt), false, std::nullopt};
    // A whole body serves as the job's one range; a server that says it takes ranges gets
    // asked for them, unless it just refused one.
    if (status == 200 && (plain || !probe.info.accept_ranges)) probe.answer = std::move(answer);
    co_return probe;
  }
  co_return refused_probe(status);
}

}  // namespace wendrill_core
