#include "http/link_password.h"

#include <curl/curl.h>

#include <memory>

#include "base/white_space.h"
#include "http/curl_url_handle.h"

namespace wendrill_core {
namespace {

CurluPtr parsed(std::string_view link) {
  CurluPtr u(curl_url());
  if (!u) return nullptr;
  const std::string text(link);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
  return u;
}

std::optional<std::string> whole(CURLU* u) {
  CurlString out;
  if (curl_url_get(u, CURLUPART_URL, &out.p, 0) != CURLUE_OK || !out.p) return std::nullopt;
  return std::string(out.p);
}

}  // namespace

SplitLink split_link_password(std::string_view link) {
  SplitLink split{std::string(link), std::nullopt};
  CurluPtr u = parsed(link);
  if (!u) return split;
  CurlString named;
  split.user = curl_url_get(u.get(), CURLUPART_USER, &named.p, 0) == CURLUE_OK && named.p && *named.p;
  CurlString password;
  if (curl_url_get(u.get(), CURLUPART_PASSWORD, &password.p, 0) != CURLUE_OK || !password.p) return split;
  if (curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0) != CURLUE_OK) return split;
  // "https://:secret@host" keeps no empty "@" in its shown form.
  CurlString user;
  if (curl_url_get(u.get(), CURLUPART_USER, &user.p, 0) == CURLUE_OK && user.p && !*user.p) {
    if (curl_url_set(u.get(), CURLUPART_USER, nullptr, 0) != CURLUE_OK) return split;
  }
  auto shown = whole(u.get());
  if (!shown) return split;
  split.shown = std::move(*shown);
  split.password = std::string(password.p);
  return split;
}

std::string link_with_password(std::string_view shown, const std::optional<std::string>& password) {
  if (!password) return std::string(shown);
  CurluPtr u = parsed(shown);
  if (!u) return std::string(shown);
  // A link kept without its user name still needs one before a password (":secret@").
  CurlString user;
  if (curl_url_get(u.get(), CURLUPART_USER, &user.p, 0) != CURLUE_OK &&
      curl_url_set(u.get(), CURLUPART_USER, "", 0) != CURLUE_OK) {
    return std::string(shown);
  }
  if (curl_url_set(u.get(), CURLUPART_PASSWORD, password->c_str(), 0) != CURLUE_OK) return std::string(shown);
  return whole(u.get()).value_or(std::string(shown));
}

std::string typed_link_with_password(std::string_view text, std::string_view shown,
                                     const std::optional<std::string>& password) {
  const std::string_view link = trim_white_space(text);
  if (password && link == shown) return link_with_password(link, password);
  return std::string(link);
}

}  // namespace wendrill_core
