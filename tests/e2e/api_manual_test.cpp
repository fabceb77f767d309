// The examples of docs/api.md, run in order as one session with curl against the real
// program, each answer held against the one the manual shows: its status, the headers it
// names, and its body (JSON by keys in their order and by value type, booleans, null and
// texts exactly; "…" in a text or as the whole body stands for what differs between runs).
// The manual's addresses are mapped to loopback peers; no example reaches anything else.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/process_run.h"
#include "support/temp_dir.h"
#include "support/wendrill_process.h"
#include "support/xvfb.h"

namespace wendrill {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace wendrill_test;
using Json = nlohmann::ordered_json;

constexpr std::string_view kAny = "…";

struct Example {
  int line = 0;         // where its command starts in the manual
  std::string command;  // the shell text of the curl command
  std::string answer;   // the answer block: status line, headers, blank line, body
};

std::vector<Example> examples_of(const std::string& text) {
  std::vector<Example> out;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  std::string lang, block;
  int block_line = 0;
  bool inside = false;
  bool want_answer = false;
  while (std::getline(in, line)) {
    ++number;
    if (line.starts_with("```")) {
      if (!inside) {
        inside = true;
        lang = line.substr(3);
        block.clear();
        block_line = number + 1;
        continue;
      }
      inside = false;
      if (lang == "sh" && block.starts_with("curl ")) {
        out.push_back(Example{block_line, block, {}});
        want_answer = true;
      } else if (lang == "http" && want_answer) {
        out.back().answer = block;
        want_answer = false;
      } else {
        want_answer = false;
      }
      continue;
    }
    if (inside) block += line + "\n";
  }
  return out;
}

// Shell words of one command: blanks split, '…' and "…" quote, a backslash before a line
// break joins lines, and $NAME (outside single quotes) takes the variable's value.
std::vector<std::string> shell_words(const std::string& text, const std::map<std::string, std::string>& vars) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  auto expand = [&](std::size_t& i) {
    std::size_t end = i + 1;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
    const std::string name = text.substr(i + 1, end - i - 1);
    auto it = vars.find(name);
    EXPECT_NE(it, vars.end()) << "no value for $" << name;
    if (it != vars.end()) word += it->second;
    i = end - 1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '\'') {
      in_word = true;
      for (++i; i < text.size() && text[i] != '\''; ++i) word += text[i];
    } else if (c == '"') {
      in_word = true;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '$') {
          expand(i);
        } else {
          word += text[i];
        }
      }
    } else if (c == '$') {
      in_word = true;
      expand(i);
    } else {
      in_word = true;
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::string replace_all(std::string text, const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [from, to] : pairs) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

// Whether `text` is `pattern`, where each "…" in the pattern stands for any text.
bool text_fits(std::string_view pattern, std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t at; (at = pattern.find(kAny)) != std::string_view::npos;) {
    parts.push_back(pattern.substr(0, at));
    pattern.remove_prefix(at + kAny.size());
  }
  if (parts.empty()) return pattern == text;
  parts.push_back(pattern);
  if (!text.starts_with(parts.front())) return false;
  text.remove_prefix(parts.front().size());
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    auto at = text.find(parts[i]);
    if (at == std::string_view::npos) return false;
    text.remove_prefix(at + parts[i].size());
  }
  return text.ends_with(parts.back());
}

// Why `actual` does not fit the documented `shown`; empty when it does.
std::string json_misfit(const Json& shown, const Json& actual, const std::string& where) {
  if (shown.is_number()) return actual.is_number() ? "" : where + ": a number expected";
  if (shown.is_string()) {
    if (!actual.is_string()) return where + ": a text expected";
    return text_fits(shown.get<std::string>(), actual.get<std::string>()) ? "" : where + ": " + actual.dump();
  }
  if (shown.type() != actual.type()) return where + ": " + actual.dump();
  if (shown.is_object()) {
    std::vector<std::string> want, have;
    for (const auto& [k, v] : shown.items()) want.push_back(k);
    for (const auto& [k, v] : actual.items()) have.push_back(k);
    if (want != have) return where + ": keys " + Json(have).dump();
    for (const auto& [k, v] : shown.items()) {
      if (auto m = json_misfit(v, actual[k], where + "." + k); !m.empty()) return m;
    }
    return "";
  }
  if (shown.is_array()) {
    if (shown.size() != actual.size()) return where + ": " + std::to_string(actual.size()) + " elements";
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (auto m = json_misfit(shown[i], actual[i], where + "[" + std::to_string(i) + "]"); !m.empty()) return m;
    }
    return "";
  }
  return shown == actual ? "" : where + ": " + actual.dump();
}

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The status line, headers and body of curl -i's output (or the manual's answer block);
// interim 1xx answers are skipped.
Answer parse_answer(std::string text) {
  Answer a;
  for (;;) {
    text = replace_all(text, {{"\r\n", "\n"}});
    const auto head_end = text.find("\n\n");
    std::string head = text.substr(0, head_end);
    std::string rest = head_end == std::string::npos ? std::string() : text.substr(head_end + 2);
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(^HTTP/[0-9.]+ ([0-9]{3}))"))) return a;
    a.status = std::stoi(m[1]);
    if (a.status >= 100 && a.status < 200 && a.status != 101) {
      text = rest;
      continue;
    }
    while (std::getline(lines, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      a.headers.emplace_back(lower(line.substr(0, colon)), value);
    }
    while (!rest.empty() && rest.back() == '\n') rest.pop_back();
    a.body = rest;
    return a;
  }
}

// Every http(s) address named in `text` is on loopback.
void expect_only_loopback(const std::string& text, int line) {
  static const std::regex url(R"(https?://[^\s"'\\]+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), url); it != std::sregex_iterator(); ++it)
    ASSERT_TRUE(is_loopback_url(it->str())) << "line " << line << " would reach " << it->str();
}

TEST(ApiManual, EveryExampleAnswersAsShown) {
  std::ifstream file(fs::path(WENDRILL_DOCS_DIR) / "api.md");
  ASSERT_TRUE(file) << "docs/api.md";
  const std::string manual((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto examples = examples_of(manual);
  ASSERT_FALSE(examples.empty());

  // The file the examples download answers nothing for a minute, so the job they steer
  // stays where the examples put it; the fresh link answers at once.
  HttpTestServer site;
  site.on("/file.iso", [](const RecordedRequest&) { return Reply{.body = "x", .delay = 60s}; });
  site.on("/mirror/file.iso", pattern_handler({.size = 1 << 20}));
  site.on_any(pattern_handler({.size = 4096}));

  TempDir home("wendrill-api-manual");
  Xvfb x;
  WendrillProcess program({.home = home.path(),
                           .display = x.display(),
                           .env = {{"WENDRILL_DOWNLOAD_DIR", (home / "Downloads/WendrillDownloads").string()}}});
  ASSERT_TRUE(program.serving()) << program.out() << program.err();

  const std::vector<std::pair<std::string, std::string>> mapped = {
      {"127.0.0.1:4173", "127.0.0.1:" + std::to_string(program.port())},
      {"https://example.com", site.url("")},
      {"/home/me", home.path().string()},
  };
  std::map<std::string, std::string> vars;

  for (const auto& ex : examples) {
    SCOPED_TRACE("docs/api.md line " + std::to_string(ex.line));
    ASSERT_FALSE(ex.answer.empty()) << "the example has no answer block";
    auto words = shell_words(replace_all(ex.command, mapped), vars);
    ASSERT_GE(words.size(), 2u);
    for (const auto& w : words) expect_only_loopback(w, ex.line);
    if (::testing::Test::HasFatalFailure()) return;
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "20"};
    const bool head = std::find(words.begin(), words.end(), "-I") != words.end();
    if (!head) argv.push_back("-i");
    argv.insert(argv.end(), words.begin() + 1, words.end());
    const ProcessResult run = run_process(argv, 30s);
    ASSERT_EQ(run.exit_code, 0) << run.err;

    const Answer got = parse_answer(run.out);
    const Answer shown = parse_answer(replace_all(ex.answer, mapped));
    ASSERT_NE(shown.status, 0) << "the answer block has no status line";
    EXPECT_EQ(got.status, shown.status) << got.body;
    for (const auto& [name, value] : shown.headers) {
      auto it = std::find_if(got.headers.begin(), got.headers.end(), [&](const auto& h) { return h.first == name; });
      if (it == got.headers.end()) {
        ADD_FAILURE() << "no header " << name;
      } else {
        EXPECT_TRUE(text_fits(value, it->second)) << name << ": " << it->second;
      }
    }
    if (shown.body == kAny) continue;
    if (shown.body.starts_with('{') || shown.body.starts_with('[')) {
      const Json want = Json::parse(shown.body, nullptr, false);
      ASSERT_FALSE(want.is_discarded()) << "the manual's answer is not JSON";
      const Json have = Json::parse(got.body, nullptr, false);
      ASSERT_FALSE(have.is_discarded()) << got.body;
      EXPECT_EQ(json_misfit(want, have, "body"), "") << got.body;
      if (have.is_object() && have.contains("id") && have["id"].is_string()) vars["ID"] = have["id"];
    } else {
      EXPECT_TRUE(text_fits(shown.body, got.body)) << got.body;
    }
  }
}

}  // namespace
}  // namespace wendrill
