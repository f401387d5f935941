// Real revocation and timestamp services for tests, on 127.0.0.1 only:
// an OCSP responder that answers each request by running `openssl ocsp`
// (whose own -port mode would listen on every interface), an RFC 3161
// authority that answers with `openssl ts -reply`, and CRLs served as files.
// All of them sit on one loopback HTTP server chosen by path, so certificates
// can name them once the port is known.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testpki/testpki.h"

namespace ocsp_tsa {

// Runs argv (no shell) with stdout and stderr in files under dir; kills it
// after limit. Returns the exit status (-1 when killed or not started) and
// fills output with what it wrote on stderr.
int RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& dir,
               std::chrono::seconds limit, std::string* errorOutput = nullptr);

class Services {
 public:
  Services();
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // "http://127.0.0.1:PORT" + path.
  std::string URL(const std::string& path) const { return server_.URL(path); }
  testsupport::HttpServer& server() { return server_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Answers OCSP requests on path for certificates issued by issuer, signed
  // by the issuer's own key. Certificates in revoked are reported revoked,
  // every other serial good.
  void AddOCSPResponder(const std::string& path, const testsupport::CertKey& issuer,
                        const std::vector<const testsupport::CertKey*>& known,
                        const std::vector<const testsupport::CertKey*>& revoked = {});

  // Answers timestamp queries on path with tsa's key (its certificate needs
  // the critical timeStamping extended key usage). The token carries the
  // authority's certificate.
  void AddTimestampAuthority(const std::string& path, const testsupport::CertKey& tsa);

  // A fixed answer.
  void Set(const std::string& path, int status, const std::string& body) {
    server_.Set(path, status, "application/octet-stream", body);
  }
  int Hits(const std::string& path) const { return server_.Hits(path); }

 private:
  testsupport::TempDir dir_;
  testsupport::HttpServer server_;
  int counter_ = 0;
};

}  // namespace ocsp_tsa
