#pragma once
// A raw HTTP/1.1 test client: sends exactly the bytes given on one TCP connection to
// 127.0.0.1 and reads answers, with a deadline on every wait.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendrill_test {

struct RawResponse {
  int status = 0;                                            // 0: no answer
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

class RawConnection {
 public:
  RawConnection(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads one answer (a body by Content-Length; none for 1xx, 204, 304 or when
  // `head_request`); status 0 when the connection ended or the deadline passed.
  RawResponse read_response(bool head_request = false);
  // Whether the server has closed the connection (reads and drops what is pending).
  bool closed_by_peer(std::chrono::milliseconds wait);
  // Raw bytes as they come, until `n` are there, the deadline passes or the peer closes.
  std::string read_bytes(std::size_t n);

 private:
  bool fill();
  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string pending_;
};

// One request on a fresh connection.
RawResponse raw_request(std::uint16_t port, std::string_view bytes, bool head_request = false);

}  // namespace wendrill_test
