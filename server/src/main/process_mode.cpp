#include "main/process_mode.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace wendrill {
namespace {

std::optional<std::string> value_after(const std::vector<std::string>& args, std::string_view option) {
  const auto it = std::find(args.begin(), args.end(), option);
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  return *std::next(it);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> canonical_uuid(std::string_view text) {
  std::string_view body = text;
  bool hyphens = true;
  constexpr std::string_view kUrn = "urn:uuid:";
  if (body.size() == 32) {
    hyphens = false;
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
  } else if (body.size() == kUrn.size() + 36 && iequals(body.substr(0, kUrn.size()), kUrn)) {
    body = body.substr(kUrn.size());
  } else if (body.size() != 36) {
    return std::nullopt;
  }

  std::string hex;
  hex.reserve(32);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return std::nullopt;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (hex.size() != 32) return std::nullopt;
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

ProcessMode select_mode(const std::vector<std::string>& args) {
  if (args.empty()) return MainProcess{};
  const std::string& first = args.front();
  if (first == "--metered-probe") return MeteredProbe{};
  if (first == "--new") {
    if (args.size() < 2) return MainProcess{};
    NewDialog mode;
    mode.url = args[1];
    mode.filename = value_after(args, "--filename");
    mode.referer = value_after(args, "--referer");
    mode.page = value_after(args, "--page");
    mode.kind = value_after(args, "--kind");
    mode.agent = value_after(args, "--agent");
    return DialogMode{std::move(mode)};
  }
  if (first == "--download" && args.size() >= 2) {
    if (auto id = canonical_uuid(args[1])) return DialogMode{DownloadDialog{std::move(*id)}};
  }
  return MainProcess{};
}

}  // namespace wendrill
