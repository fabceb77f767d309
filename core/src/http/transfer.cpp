#include "http/transfer.h"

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
  } else {
    mark_head_locked();
  }
  waiters.wake_all();
}

}  // namespace wendrill_core::http_detail
