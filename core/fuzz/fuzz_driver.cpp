// A small stand-in for libFuzzer where the compiler has none (GCC): runs every seed in a
// folder through the target, then mutations of them drawn from a fixed random sequence
// (so a failure repeats run after run), until the time or the run count is spent.
//
//   job_reader_fuzz SEED_FOLDER [--seconds N] [--runs N]
//
// A target that finds a fault aborts; the input that did it is printed first.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// The input now running, for the report when the target aborts.
const std::vector<std::uint8_t>* g_current = nullptr;

void put(const char* p, std::size_t n) {
  if (::write(2, p, n) < 0) return;  // nothing more to do from a signal handler
}

void report_input(int) {
  static const char head[] = "\nfuzz: the target aborted on this input (hex):\n";
  put(head, sizeof head - 1);
  if (g_current != nullptr) {
    static const char digits[] = "0123456789abcdef";
    for (const std::uint8_t b : *g_current) {
      const char pair[2] = {digits[b >> 4], digits[b & 15]};
      put(pair, 2);
    }
  }
  put("\n", 1);
  ::signal(SIGABRT, SIG_DFL);
  ::raise(SIGABRT);
}

// xorshift64*: the same sequence on every run.
struct Random {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

// Pieces that JSON readers trip over.
const char* const kTokens[] = {"\"",
                               "\\",
                               "{",
                               "}",
                               "[",
                               "]",
                               ":",
                               ",",
                               "null",
                               "true",
                               "false",
                               "-0",
                               "1e999",
                               "\\u0000",
                               "\\ud800",
                               "\xc3",
                               "\xff",
                               "\"\":",
                               "18446744073709551616",
                               "-9223372036854775809",
                               "0.5",
                               "{}",
                               "[]"};

std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> in, const std::vector<std::vector<std::uint8_t>>& seeds,
                                 Random& rnd) {
  const int steps = 1 + static_cast<int>(rnd.below(4));
  for (int s = 0; s < steps; ++s) {
    switch (rnd.below(6)) {
      case 0:  // flip a bit
        if (!in.empty()) in[rnd.below(in.size())] ^= static_cast<std::uint8_t>(1u << rnd.below(8));
        break;
      case 1:  // set a byte
        if (!in.empty()) in[rnd.below(in.size())] = static_cast<std::uint8_t>(rnd.next());
        break;
      case 2: {  // cut a slice
        if (in.empty()) break;
        const std::size_t at = rnd.below(in.size());
        const std::size_t len = 1 + rnd.below(std::min<std::size_t>(16, in.size() - at));
        in.erase(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + len));
        break;
      }
      case 3: {  // insert a token
        const char* t = kTokens[rnd.below(std::size(kTokens))];
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(rnd.below(in.size() + 1)), t, t + std::strlen(t));
        break;
      }
      case 4: {  // repeat a slice
        if (in.empty()) break;
        const std::size_t at = rnd.below(in.size());
        const std::size_t len = 1 + rnd.below(std::min<std::size_t>(32, in.size() - at));
        std::vector<std::uint8_t> piece(in.begin() + static_cast<std::ptrdiff_t>(at),
                                        in.begin() + static_cast<std::ptrdiff_t>(at + len));
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(rnd.below(in.size() + 1)), piece.begin(), piece.end());
        break;
      }
      default: {  // splice with another seed
        const auto& other = seeds[rnd.below(seeds.size())];
        const std::size_t keep = rnd.below(in.size() + 1);
        const std::size_t from = rnd.below(other.size() + 1);
        in.resize(keep);
        in.insert(in.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
    }
  }
  if (in.size() > 64 * 1024) in.resize(64 * 1024);
  return in;
}

void run(const std::vector<std::uint8_t>& input) {
  g_current = &input;
  LLVMFuzzerTestOneInput(input.data(), input.size());
  g_current = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SEED_FOLDER [--seconds N] [--runs N]\n", argv[0]);
    return 2;
  }
  double seconds = 5;
  long runs = -1;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atol(argv[i + 1]);
  }
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(argv[1], ec)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    std::fprintf(stderr, "fuzz: no seeds in %s\n", argv[1]);
    return 2;
  }
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ::signal(SIGABRT, report_input);

  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  long done = 0;
  for (const auto& s : seeds) {
    run(s);
    ++done;
  }
  Random rnd;
  while ((runs < 0 || done < runs) && std::chrono::steady_clock::now() < deadline) {
    run(mutate(seeds[rnd.below(seeds.size())], seeds, rnd));
    ++done;
  }
  std::printf("fuzz: %ld inputs from %zu seeds, no fault\n", done, seeds.size());
  return 0;
}
