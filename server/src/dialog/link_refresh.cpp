/*
 * Sends a fresh link for an existing job and reduces the answer to one optional text. The request
 * owns its strings and shares the slot, so nothing in it depends on the form's text once it is
 * built.
 */
#include "dialog/link_refresh.h"

#include "base/white_space.h"
#include "dialog/api_replies.h"
#include "json/json_writer.h"

namespace wendrill {

std::optional<std::string> TextSlot::get() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void TextSlot::set(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

RefreshRequest refresh_request(const std::string& api_base, const wendrill_core::Uuid& id, std::string_view link_text,
                               const ApiClient& client, std::shared_ptr<TextSlot> result) {
  std::string body;
  wendrill_core::json::Writer w(body);
  w.begin_object().field("url", wendrill_core::trim_white_space(link_text)).end_object();
  return RefreshRequest{api_base + "/api/downloads/" + id.to_string() + "/refresh", client, std::move(body),
                        std::move(result)};
}

std::optional<std::string> refresh_outcome(const ApiCallResult& result) {
  if (!result) return result.error();
  if (result->success()) return std::nullopt;
  return answer_text(*result);
}

void submit_new_link(RefreshRequest request) {
  // The slot keeps the previous outcome until the call returns; an accepted link then stores none,
  // which clears an older refusal.
  request.result->set(refresh_outcome(request.client.post_json(request.url, request.body)));
}

}  // namespace wendrill
