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
  // by the issuer's own key, or by responder when one is given (a delegated
  // responder: its certificate, issued by issuer with the OCSPSigning
  // extended key usage, travels in every answer). Certificates in revoked
  // are reported revoked, every other serial good.
  void AddOCSPResponder(const std::string& path, const testsupport::CertKey& issuer,
                        const std::vector<const testsupport::CertKey*>& known,
                        const std::vector<const testsupport::CertKey*>& revoked = {},
                        const testsupport::CertKey* responder = nullptr);

  // Answers timestamp queries on path with tsa's key (its certificate needs
  // the critical timeStamping extended key usage). The token carries the
  // authority's certificate, followed by chain (its issuers) when given.
  void AddTimestampAuthority(const std::string& path, const testsupport::CertKey& tsa,
                             const std::vector<const testsupport::CertKey*>& chain = {});

  // Serves a CRL from issuer listing revoked, signed now.
  void AddCRL(const std::string& path, const testsupport::CertKey& issuer,
              const std::vector<const testsupport::CertKey*>& revoked = {});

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

// A hierarchy shaped like the ones qualified signers meet, with every
// service it names running on one loopback server:
//
//   root (CRL only, /root.crl)
//   ├── signingCA: OCSP at /ocsp-signing from a delegated responder that
//   │   carries id-pkix-ocsp-nocheck, and a CRL at /signing.crl
//   │   ├── leaf (good), revokedLeaf (revoked in OCSP and CRL)
//   │   └── signingResponder (nocheck)
//   ├── tsaCA: OCSP at /ocsp-tsa from a delegated responder without
//   │   nocheck (so its own status comes from the CRL at /tsa.crl)
//   │   ├── tsa (timestamps at /tsa; its tokens carry tsa, tsaCA, root)
//   │   └── tsaResponder
//   └── crlOnlyCA: publishes only a CRL (/crlonly.crl); its certificates
//       name no OCSP responder
//       └── crlOnlyLeaf
//
// Every key is generated when the object is made, so each run has a CA of
// its own; 2048-bit RSA unless keyBits says otherwise.
struct LongTermPKI {
  explicit LongTermPKI(int keyBits = 2048);
  Services svc;
  testsupport::CertKey root, signingCA, signingResponder, leaf, revokedLeaf, tsaCA, tsaResponder, tsa, crlOnlyCA,
      crlOnlyLeaf;

  std::string TSAURL() const { return svc.URL("/tsa"); }
  // The signer's chain as a token gives it: leaf first, root last.
  std::vector<common::Certificate> Chain() const { return {leaf.cert, signingCA.cert, root.cert}; }
  std::vector<common::Certificate> RevokedChain() const { return {revokedLeaf.cert, signingCA.cert, root.cert}; }
  std::vector<common::Certificate> CRLOnlyChain() const { return {crlOnlyLeaf.cert, crlOnlyCA.cert, root.cert}; }
  // Takes the signing CA's OCSP responder and CRL off the air (404), so
  // nothing answers for the signer's certificate.
  void SignerRevocationDown();
};

}  // namespace ocsp_tsa
