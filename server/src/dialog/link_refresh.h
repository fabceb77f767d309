#pragma once
// The expired-link panel's request: a pasted link posted to the job's
// refresh route on a worker thread; the outcome waits in a shared slot that
// the progress view shows (none: no attempt yet, or the last one accepted).
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/thread_annotations.h"
#include "dialog/api_client.h"
#include "records/uuid.h"

namespace wendrill {

class TextSlot {
 public:
  std::optional<std::string> get() const;
  void set(std::optional<std::string> text);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_ GUARDED_BY(mutex_);
};

struct RefreshRequest {
  std::string url;  // ".../api/downloads/{id}/refresh"
  ApiClient client;
  std::string body;  // {"url": the link trimmed}, no other key
  std::shared_ptr<TextSlot> result;
};

RefreshRequest refresh_request(const std::string& api_base, const wendrill_core::Uuid& id, std::string_view link_text,
                               const ApiClient& client, std::shared_ptr<TextSlot> result);

// None when the link was accepted (2xx); else the client's error text or the
// refusal's body as text.
std::optional<std::string> refresh_outcome(const ApiCallResult& result);

// Worker thread body: one request, one write of the slot.
void submit_new_link(RefreshRequest request);

}  // namespace wendrill
