/*
 * Orders version texts and turns each thread message into the window's next update state. The
 * functions keep no state of their own: apply_update_message takes the current status and returns
 * the new one, together with whether the receiver can go. For a found release it relies on
 * is_newer_version, which compares the number lists made by parse_version.
 */
#include "update/update_status.h"

#include <algorithm>
#include <charconv>

namespace wendrill {
namespace {

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> read_number(std::string_view piece) {
  piece = trim(piece);
  if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  // With only digits left, overflow is what can still fail: 18446744073709551616 is one above the
  // 64-bit maximum and gives none.
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<std::uint64_t> parse_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t cut = text.find_first_of(".-+", start);
    const auto n =
        read_number(text.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (n) out.push_back(*n);  // pieces that are not numbers ("rc", "0 beta") are skipped
    if (cut == std::string_view::npos) break;
    // After a trailing separator `start` equals the text's length, where substr is still valid and
    // yields an empty piece. Empty pieces are skipped, so "1..2" gives 1, 2.
    start = cut + 1;
  }
  return out;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  const auto a = parse_version(candidate);
  const auto b = parse_version(current);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    // The first difference decides: "1.10.0" is newer than "1.9.3" because 10 > 9 at index 1.
    // "1.2" and "1.2.0" never differ and count as equal.
    if (x != y) return x > y;
  }
  return false;
}

UpdateStep apply_update_message(const UpdateStatus& current, const UpdateMessage& message,
                                const std::optional<std::string>& ignored_version, std::string_view running_version) {
  namespace m = update_message;
  namespace s = update_status;
  // Checking and Installing keep the receiver, since the run's result is still to come over the
  // same channel.
  if (std::holds_alternative<m::Checking>(message)) return {s::Checking{}, false, std::nullopt};
  if (std::holds_alternative<m::Installing>(message)) return {s::Installing{}, false, std::nullopt};
  if (std::holds_alternative<m::Restarting>(message)) return {s::Restarting{}, true, std::nullopt};
  if (const auto* f = std::get_if<m::InstallFailed>(&message)) return {s::Failed{f->error}, true, std::nullopt};
  if (const auto* c = std::get_if<m::Checked>(&message)) {
    if (const auto* err = std::get_if<std::string>(&c->result)) return {s::Failed{*err}, true, std::nullopt};
    const auto& release = std::get<ReleaseInfo>(c->result);
    // This comes before the ignored version is looked at, so a release that is already running
    // shows as up to date even if it was once ignored.
    if (!is_newer_version(release.version, running_version)) {
      return {s::UpToDate{release.published}, true, std::nullopt};
    }
    // The ignored version is matched as exact text, so ignoring "1.2" does not skip "1.2.0".
    if (ignored_version && *ignored_version == release.version) return {s::Skipped{release}, true, std::nullopt};
    return {s::Available{release}, true, "Version " + release.version + " is available"};
  }
  return {current, false, std::nullopt};
}

}  // namespace wendrill
