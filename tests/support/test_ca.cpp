/*
 * Makes a P-256 certificate authority and signs server certificates with it by running the openssl
 * command line. create() writes ca.pem and ca.key into a folder and returns an object that holds
 * only their paths. issue() has openssl read both files again on each call, so the folder must
 * stay in place as long as certificates are issued. Each openssl run goes through one helper, and
 * its failure ends the caller with nullopt.
 */
#include "support/test_ca.h"

#include <chrono>
#include <functional>

#include "support/process_run.h"
#include "support/temp_dir.h"

namespace wendrill_test {
namespace {

using namespace std::chrono_literals;

// `args` must not be empty, since the failure message names its first entry, the openssl
// subcommand.
bool openssl(const std::vector<std::string>& args, std::string* error) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_process(argv, 20s);
  if (r.exit_code == 0) return true;
  if (error) {
    *error = "openssl " + args.front() + " failed (exit " + std::to_string(r.exit_code) + "): " + r.err;
  }
  return false;
}

}  // namespace

std::optional<TestCa> TestCa::create(const std::filesystem::path& dir, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  TestCa ca;
  ca.dir_ = dir;
  ca.ca_ = {dir / "ca.pem", dir / "ca.key"};
  if (!openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                ca.ca_.key.string(), "-out", ca.ca_.cert.string(), "-days", "2", "-subj", "/CN=Wendrill Test CA",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
               error))
    return std::nullopt;
  return ca;
}

std::optional<TlsFiles> TestCa::issue(const std::string& name, const std::vector<std::string>& alt_names,
                                      std::string* error) const {
  TlsFiles out{dir_ / (name + ".pem"), dir_ / (name + ".key")};
  const auto csr = dir_ / (name + ".csr");
  const auto ext = dir_ / (name + ".ext");
  std::string sans;
  for (const auto& n : alt_names) sans += (sans.empty() ? "" : ",") + n;
  write_file(ext,
             "basicConstraints=CA:FALSE\n"
             "keyUsage=critical,digitalSignature\n"
             "extendedKeyUsage=serverAuth\n"
             "subjectKeyIdentifier=hash\n"
             "authorityKeyIdentifier=keyid,issuer\n"
             "subjectAltName=" +
                 sans + "\n");
  if (!openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                out.key.string(), "-out", csr.string(), "-subj", "/CN=" + name},
               error))
    return std::nullopt;
  // The mask keeps the hash to 31 bits, so the serial is never negative. It depends on the name
  // alone: issuing a name twice in one run repeats the serial and writes over the same files.
  if (!openssl({"x509", "-req", "-in", csr.string(), "-CA", ca_.cert.string(), "-CAkey", ca_.key.string(),
                "-set_serial", std::to_string(std::hash<std::string>{}(name)&0x7fffffff), "-days", "2", "-extfile",
                ext.string(), "-out", out.cert.string()},
               error))
    return std::nullopt;
  return out;
}

}  // namespace wendrill_test
