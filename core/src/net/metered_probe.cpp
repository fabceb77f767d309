/*
 * Runs the program's own executable as a child and turns what it prints into metered flags.
 * spawn_metered_probe starts the child, run_metered_probe keeps its output as valid UTF-8, and the
 * two parsers read that text line by line through for_each_line. format_probe_answer writes the
 * same text form, so it and the parsers must change together. In the two query functions at the
 * end, a given runner takes the place of the child.
 */
#include "net/metered_probe.h"

#include <cstdint>
#include <cstdlib>

#include "base/white_space.h"

namespace wendrill_core {
namespace {

constexpr std::chrono::milliseconds kKillGrace{200};

// Invalid UTF-8 becomes U+FFFD, one per maximal broken sequence.
std::string valid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b0 = static_cast<std::uint8_t>(in[i]);
    // Length 0 marks a byte that cannot start a sequence: a continuation byte, 0xC0, 0xC1 or
    // anything from 0xF5 up.
    const std::size_t len = b0 < 0x80                    ? 1
                            : (b0 >= 0xC2 && b0 <= 0xDF) ? 2
                            : (b0 >> 4) == 0xE           ? 3
                            : (b0 >= 0xF0 && b0 <= 0xF4) ? 4
                                                         : 0;
    std::size_t good = len == 0 ? 0 : 1;
    while (good < len && i + good < in.size()) {
      const auto b = static_cast<std::uint8_t>(in[i + good]);
      std::uint8_t lo = 0x80, hi = 0xBF;
      if (good == 1) {
        // Overlong forms, surrogates and code points past U+10FFFF.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
      }
      if (b < lo || b > hi) break;
      ++good;
    }
    if (len != 0 && good == len) {
      out.append(in.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // The byte that broke a sequence is not skipped but read again as a possible start: E2 82 41
    // gives one U+FFFD for the first two bytes, then keeps 41. A bad first byte must still advance
    // by one, or the loop would never end.
    i += good == 0 ? 1 : good;
  }
  return out;
}

// Calls f with each trimmed line until f returns false. A last line without a newline still
// counts, and a final newline adds no empty line.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    std::string_view line = text.substr(pos, stop - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(trim_white_space(line))) return;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
}

}  // namespace

MeteredTable parse_probe_addresses(std::string_view answer) {
  MeteredTable table;
  for_each_line(answer, [&](std::string_view line) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return true;
    const auto ip = IpAddress::parse(line.substr(0, eq));  // no trimming here: " 10.0.0.1" is not an address
    // The "default=" line of the same answer also drops out here, since its left part is no
    // address.
    if (!ip) return true;
    table[*ip] = line.substr(eq + 1) == "1";
    return true;
  });
  return table;
}

std::optional<bool> parse_probe_default(std::string_view answer) {
  std::optional<bool> verdict;
  for_each_line(answer, [&](std::string_view line) {
    if (!line.starts_with("default=")) return true;
    // "default=" takes 8 characters, so the value sits at index 8; "default=10" is 10 long and
    // gives false.
    verdict = line.size() == 9 && line[8] == '1';
    return false;
  });
  return verdict;
}

std::string format_probe_answer(const std::vector<std::pair<IpAddress, bool>>& addresses,
                                std::optional<bool> default_metered) {
  std::string out;
  for (const auto& [ip, metered] : addresses) {
    out += ip.to_string();
    out += metered ? "=1\n" : "=0\n";
  }
  if (default_metered) out += *default_metered ? "default=1\n" : "default=0\n";
  return out;
}

Result<ProgramOutput, RunFailure> spawn_metered_probe(const std::filesystem::path& executable,
                                                      std::chrono::milliseconds wait) {
  RunOptions options;
  options.timeout = wait;
  options.kill_grace = kKillGrace;
  options.max_capture = 1024 * 1024;
  return run_program(executable, {"--metered-probe"}, options);
}

std::optional<std::string> run_metered_probe(const std::filesystem::path& executable, std::chrono::milliseconds wait) {
  auto done = spawn_metered_probe(executable, wait);
  // However the child ended, what it printed counts.
  if (!done) return std::nullopt;
  return valid_utf8(done->out);
}

std::optional<std::string> run_metered_probe() {
  const auto self = self_executable();
  if (!self) return std::nullopt;
  return run_metered_probe(*self);
}

MeteredTable probe_metered_adapters(const ProbeRunner& runner) {
  const auto answer = runner ? runner() : run_metered_probe();
  // No answer is parsed as empty text, which gives an empty table.
  return parse_probe_addresses(answer.value_or(std::string()));
}

std::optional<bool> default_connection_metered(const ProbeRunner& runner) {
  // Tested before the runner, so that a forced verdict starts no child.
  if (std::getenv("WENDRILL_FORCE_METERED") != nullptr) return true;
  const auto answer = runner ? runner() : run_metered_probe();
  if (!answer) return std::nullopt;
  return parse_probe_default(*answer);
}

}  // namespace wendrill_core
