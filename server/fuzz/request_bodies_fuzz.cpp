// The readers of the local API's request bodies, over any bytes a local process may send.
// The first byte picks the body; the rest is the body. A refusal says where; a settings
// body or a new download read is written and read back the same.
#include <cstdint>
#include <span>

#include "api/request_bodies.h"
#include "app_records/app_settings.h"
#include "fuzz_support.h"
#include "records/new_download.h"

using namespace wendrill;
using wendrill_fuzz::expect;

namespace {

template <class T>
void expect_placed(const wendrill_core::Result<T, ReadError>& read) {
  if (read) return;
  expect(read.error().message().find(" at line ") != std::string::npos, "a refusal that does not say where",
         read.error().message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto body = wendrill_fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0: expect_placed(capture_body_from_json(body)); break;
    case 1: expect_placed(limit_body_from_json(body)); break;
    case 2: expect_placed(auto_delete_body_from_json(body)); break;
    case 3: expect_placed(refresh_body_from_json(body)); break;
    case 4: expect_placed(power_body_from_json(body)); break;
    case 5: {
      auto request = wendrill_core::new_download_from_json(std::span<const std::uint8_t>(data + 1, size - 1));
      expect_placed(request);
      if (!request) break;
      const std::string text = wendrill_core::new_download_to_json(*request);
      auto back = wendrill_core::new_download_from_json(text);
      expect(back.ok() && *back == *request, "a new download written reads back otherwise", text);
      break;
    }
    default: {
      auto settings = settings_from_json(body);
      expect_placed(settings);
      if (!settings) break;
      const std::string text = settings_to_json(*settings);
      auto back = settings_from_json(text);
      expect(back.ok() && settings_to_json(*back) == text, "settings written read back otherwise", text);
      break;
    }
  }
  return 0;
}
