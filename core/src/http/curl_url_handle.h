#pragma once
// Owners of libcurl's URL handle and of the strings it hands out.
//
// Thread contract: plain values; one handle is used by one thread at a time.
#include <curl/curl.h>

#include <memory>

namespace wendrill_core {

struct CurluDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurluPtr = std::unique_ptr<CURLU, CurluDeleter>;

// A string from curl_url_get, freed with curl_free.
struct CurlString {
  char* p = nullptr;
  CurlString() = default;
  CurlString(const CurlString&) = delete;
  CurlString& operator=(const CurlString&) = delete;
  ~CurlString() { curl_free(p); }
};

}  // namespace wendrill_core
