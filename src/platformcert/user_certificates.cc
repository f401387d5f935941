/*
 * Collects the user's certificates from the per-user certs directory. It lists the regular files,
 * sorts them by path, reads each one whole, and parses it as one DER certificate or else as a run
 * of PEM certificates. Read and listing failures are remembered but reported only when no
 * certificate at all was found. A missing directory gives an empty list.
 */
#include "platformcert/user_certificates.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include <openssl/pem.h>

#include "platform/platform.h"

namespace platformcert {

namespace fs = std::filesystem;
using common::Errorf;
using common::Fail;

namespace {

// Every certificate in a file: one DER certificate, or the CERTIFICATE
// blocks of a PEM file.
std::vector<common::Certificate> ParseFile(const std::string& data) {
  std::vector<common::Certificate> out;
  // A file that is one DER certificate yields exactly that one, without trying PEM.
  if (auto der = common::Certificate::ParseDER(data)) {
    out.push_back(*der);
    return out;
  }
  BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  // A file with no certificate gives an empty list, not an error, and does not count as a failure.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    out.push_back(common::Certificate::FromX509(x));
  }
  BIO_free(bio);
  common::OpenSSLError();  // the end of the PEM data leaves an entry behind
  return out;
}

}  // namespace

common::Result<fs::path> UserCertificateDir() {
  auto base = platform::UserConfigDir();
  if (!base) return Fail(base.error());
  return *base / platform::kAppDirName / "certs";
}

common::Result<std::vector<common::Certificate>> CertificatesInDirectory(const fs::path& dir) {
  std::vector<common::Certificate> out;
  std::error_code ec;
  // If the existence check itself failed, the iterator below reports the error.
  if (!fs::exists(dir, ec) && !ec) return out;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return Fail(Errorf("magazinul Windows MY nu s-a deschis: {}",
                       common::W(common::Error::Make(dir.string() + ": " + ec.message(), {}))));
  }
  // A fixed order, so that the same store always lists the same way.
  std::vector<fs::path> files;
  std::optional<common::Error> lastErr;
  // A listing error stops the walk, but files gathered so far are still read.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code fileEc;
    // Entries whose type cannot be read are skipped without a record.
    if (it->is_regular_file(fileEc)) files.push_back(it->path());
  }
  if (ec) lastErr = common::Error::Make(dir.string() + ": " + ec.message(), {});
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) {
      // Only the last failure is kept for the message.
      lastErr = common::Error::Make(f.string() + ": cannot read", {});
      continue;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    for (auto& c : ParseFile(ss.str())) out.push_back(std::move(c));
  }
  // With at least one certificate, all failures are dropped. A directory holding only
  // non-certificate files returns an empty list successfully.
  if (out.empty() && lastErr) {
    return Fail(Errorf("magazinul Windows MY nu conține certificate lizibile: {}", common::W(*lastErr)));
  }
  return out;
}

common::Result<std::vector<common::Certificate>> UserCertificates() {
  auto dir = UserCertificateDir();
  if (!dir) return Fail(Errorf("magazinul Windows MY nu s-a deschis: {}", common::W(dir.error())));
  return CertificatesInDirectory(*dir);
}

}  // namespace platformcert
