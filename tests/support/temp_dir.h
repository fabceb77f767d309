#pragma once
// Test-only file helpers: a private temporary folder, a free port, SHA-256 digests.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendrill_test {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "wendrill-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// A TCP port on `address` that was free a moment ago (bound to port 0, then released).
std::uint16_t free_tcp_port(const std::string& address = "127.0.0.1");

// Lower-case hex SHA-256; none when the file cannot be read.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& path);
std::string sha256_hex(std::string_view data);

// Whole file as bytes; empty when missing.
std::string read_file(const std::filesystem::path& path);
bool write_file(const std::filesystem::path& path, std::string_view data);
// The names in a folder, sorted; empty when it cannot be read.
std::vector<std::string> names_in(const std::filesystem::path& dir);

}  // namespace wendrill_test
