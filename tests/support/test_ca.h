#pragma once
// A certificate authority made at test time with the openssl CLI, and the server
// certificates it signs. Nothing comes from files made elsewhere; keys and certificates
// live in a folder the test owns and last two days.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wendrill_test {

struct TlsFiles {
  std::filesystem::path cert;  // PEM
  std::filesystem::path key;   // PEM, unencrypted
};

class TestCa {
 public:
  // Makes the authority's key and self-signed certificate in `dir` (created when missing);
  // none on failure, with openssl's output in *error.
  static std::optional<TestCa> create(const std::filesystem::path& dir, std::string* error);

  // The authority's certificate: what a client trusts to accept the servers below.
  const std::filesystem::path& cert() const { return ca_.cert; }

  // A server certificate named `name` (files name.pem and name.key) valid for the given
  // subject alternative names, e.g. {"IP:127.0.0.1", "DNS:localhost"}.
  std::optional<TlsFiles> issue(const std::string& name, const std::vector<std::string>& alt_names,
                                std::string* error) const;

 private:
  std::filesystem::path dir_;
  TlsFiles ca_;
};

}  // namespace wendrill_test
