#include "http/transfer.h"

#include <algorithm>

#include "http/reason_phrase.h"

namespace wendrill_core::http_detail {

Transfer::~Transfer() {
  if (easy) curl_easy_cleanup(easy);
  if (header_list) curl_slist_free_all(header_list);
}

void Transfer::flush_field_locked() {
  if (pending_field) building.add(std::move(pending_field->first), std::move(pending_field->second));
  pending_field.reset();
}

void Transfer::mark_head_locked() {
  if (head_ready) return;
  head_ready = true;
  status = building_status;
  if (status == 0) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
  }
  reason = building_reason.empty() ? std::string(canonical_reason(status)) : building_reason;
  flush_field_locked();
  headers = std::move(building);
  building.clear();
  char* eff = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) url = eff;
  waiters.wake_all();
}

void Transfer::finish_locked(CURLcode code) {
  done = true;
  result = code;
  if (code != CURLE_OK) {
    error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.pop_back();
    if (!refused_own_api.empty()) error = own_api_refusal_text(refused_own_api);
  } else {
    mark_head_locked();
  }
  waiters.wake_all();
}

void take_header_line(Transfer& transfer, std::string_view line) {
  Transfer* t = &transfer;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A bare CR inside a line ends nothing: it counts as a blank, so no kept value holds one.
  std::string blanked;
  if (line.find('\r') != std::string_view::npos) {
    blanked.assign(line);
    std::replace(blanked.begin(), blanked.end(), '\r', ' ');
    line = blanked;
  }
  std::lock_guard lk(t->mu);
  if (t->head_ready) return;  // trailers
  if (line.starts_with("HTTP/")) {
    t->pending_field.reset();
    t->building.clear();
    t->building_status = 0;
    t->building_reason.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      int code = 0;
      std::size_t i = 0;
      while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9') code = code * 10 + (rest[i++] - '0');
      t->building_status = code;
      if (i < rest.size() && rest[i] == ' ') t->building_reason = std::string(rest.substr(i + 1));
      while (!t->building_reason.empty() && t->building_reason.back() == ' ') t->building_reason.pop_back();
    }
    return;
  }
  if (line.empty()) {
    t->flush_field_locked();
    int st = t->building_status;
    bool redirect = st >= 300 && st < 400 && t->building.contains("Location");
    if (st >= 200 && !redirect) t->mark_head_locked();
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous field's value.
    auto b = line.find_first_not_of(" \t");
    if (t->pending_field && b != std::string_view::npos) {
      auto& v = t->pending_field->second;
      if (!v.empty()) v.push_back(' ');
      v.append(line.substr(b));
    }
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  auto name = line.substr(0, colon);
  auto value = line.substr(colon + 1);
  auto b = value.find_first_not_of(" \t");
  value = b == std::string_view::npos ? std::string_view{} : value.substr(b);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->flush_field_locked();
  t->pending_field.emplace(std::string(name), std::string(value));
}

}  // namespace wendrill_core::http_detail
