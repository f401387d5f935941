// Shared test fixtures: temporary directories, a small certificate hierarchy
// made on the fly, a SoftHSM2 token holding a key and certificate, and a
// loopback HTTP server with canned answers.
//
// Everything here aborts the test (GoogleTest ASSERT-style failures through
// exceptions of type std::runtime_error) when a fixture cannot be built; a
// broken fixture is never a passing test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto.h"

namespace testsupport {

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable, or removes it (nullptr), for the life of
// the object; the old value comes back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ScopedEnv(const char* name, std::nullptr_t);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Reads and writes whole files (throw on failure).
std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& data);

enum class KeyType { RSA, EC };

// A certificate and its private key.
struct CertKey {
  common::Certificate cert;
  std::string certPEM;
  std::string keyPEM;         // PKCS#8 PEM of the private key
  common::PublicKey key;      // the public key only
  common::PublicKey privateKey;  // the full key pair

  // A software signer over the private key.
  std::shared_ptr<common::SoftwareSigner> Signer() const;
};

// What one certificate looks like. Extension texts use OpenSSL's
// configuration syntax (as in x509v3_config), e.g.
// keyUsage = "critical,digitalSignature,nonRepudiation".
struct IssueOptions {
  std::string commonName = "Test Certificate";
  std::string organization;
  std::string country = "RO";
  std::string email;          // subjectAltName email, when set
  bool isCA = false;
  int pathLen = -1;           // basicConstraints pathlen for a CA, -1 = none
  KeyType keyType = KeyType::RSA;
  int bits = 2048;            // RSA modulus size
  std::string keyUsage;       // "" = a sensible default for CA / end entity
  std::string extendedKeyUsage;  // "" = none
  std::vector<std::string> caIssuers;  // authorityInfoAccess caIssuers URLs
  std::string ocspURL;        // authorityInfoAccess OCSP URL
  std::string crlURL;         // crlDistributionPoints URL
  bool ocspNoCheck = false;   // id-pkix-ocsp-nocheck (for responder certs)
  // Validity relative to now, in seconds (notBefore, notAfter).
  long notBeforeOffset = -3600;
  long notAfterOffset = 365L * 24 * 3600;
  uint64_t serial = 0;        // 0 = random
  common::Hash signatureHash = common::Hash::SHA256;
  // Reuse an existing key instead of generating one (e.g. a renewed cert).
  common::PublicKey existingKey;
};

// Issues a certificate from issuer, or a self-signed one when issuer is null.
CertKey Issue(const IssueOptions& opts, const CertKey* issuer);

struct PKIOptions {
  std::string rootCommonName = "Chipkey Test Root CA";
  std::string intermediateCommonName = "Chipkey Test Issuing CA";
  std::string leafCommonName = "Ion Popescu";
  std::string leafOrganization;
  std::string leafEmail;
  std::vector<std::string> leafCAIssuers;
  std::vector<std::string> intermediateCAIssuers;
  std::string ocspURL;               // on the leaf
  std::string crlURL;                // on the leaf
  std::string intermediateOCSPURL;   // on the intermediate
  std::string intermediateCRLURL;    // on the intermediate
  KeyType leafKeyType = KeyType::RSA;
  int leafBits = 2048;
  int caBits = 2048;
  bool leafNonRepudiation = true;
  std::string leafExtendedKeyUsage;  // "" = none
  long leafNotBeforeOffset = -3600;  // seconds from now
  long leafNotAfterOffset = 365L * 24 * 3600;
};

// Root CA, intermediate CA and an end-entity signing certificate.
struct TestPKI {
  CertKey root, intermediate, leaf;

  static TestPKI Create(const PKIOptions& opts = {});
  // One hierarchy of 1024-bit keys made once per program, for the many
  // tests where key generation would be the slow part and the size does not
  // matter.
  static const TestPKI& Small();
  // root.pem, intermediate.pem, leaf.pem, leaf.key, chain.pem (leaf,
  // intermediate, root).
  void WriteFiles(const std::filesystem::path& dir) const;
};

// A DER CRL from issuer listing the given certificates as revoked.
std::string IssueCRL(const CertKey& issuer, const std::vector<const CertKey*>& revoked,
                     long nextUpdateOffset = 7L * 24 * 3600);

// PEM of a DER certificate / DER of a PEM certificate.
std::string ToPEM(const common::Certificate& c);

// What to put on the token for one key.
struct ImportParts {
  bool certificate = true;
  bool privateKey = true;
  bool publicKey = false;
  bool alwaysAuthenticate = false;  // CKA_ALWAYS_AUTHENTICATE on the key
};

// A SoftHSM2 token in a private token directory. SOFTHSM2_CONF points at it
// while the object lives (the previous value is restored afterwards), so only
// one SoftHsmToken should exist at a time; more tokens go into the same
// directory through AddToken.
class SoftHsmToken {
 public:
  explicit SoftHsmToken(std::string label = "Chipkey Test", std::string pin = "123456",
                        std::string soPIN = "12345678");
  ~SoftHsmToken();
  SoftHsmToken(const SoftHsmToken&) = delete;
  SoftHsmToken& operator=(const SoftHsmToken&) = delete;

  static std::string ModulePath();  // /usr/lib/softhsm/libsofthsm2.so
  const std::string& label() const { return label_; }
  const std::string& pin() const { return pin_; }
  const std::string& soPIN() const { return soPIN_; }
  const std::filesystem::path& confPath() const { return conf_; }

  // Initialises one more token in the same directory.
  void AddToken(const std::string& label, const std::string& pin, const std::string& soPIN);

  // Puts the key (RSA or EC) and/or its certificate on the token named
  // tokenLabel ("" = this object's first token) with CKA_LABEL label and
  // CKA_ID id (raw bytes).
  void Import(const CertKey& ck, const std::string& label, const std::string& id,
              const ImportParts& parts = {}, const std::string& tokenLabel = "");

 private:
  TempDir dir_;
  std::filesystem::path conf_;
  std::string label_, pin_, soPIN_;
  std::map<std::string, std::string> pins_;  // token label -> user PIN
  bool hadConf_ = false;
  std::string oldConf_;
};

// A canned answer, or a handler for anything more.
struct HttpRequest {
  std::string method;
  std::string path;
  std::string body;
  std::map<std::string, std::string> headers;
};
struct HttpResponse {
  int status = 200;
  std::string contentType = "application/octet-stream";
  std::string body;
  std::map<std::string, std::string> headers;  // extra ones, such as Location
};

// A free TCP port on 127.0.0.1 (bound and released).
int FreePort();

// An HTTP server on 127.0.0.1 (port chosen by the system) answering GET and
// POST from a table of paths; unknown paths get 404. Stops on destruction.
class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void Set(const std::string& path, int status, const std::string& contentType,
           const std::string& body);
  void SetHandler(const std::string& path, std::function<HttpResponse(const HttpRequest&)> handler);
  // "http://127.0.0.1:PORT" + path.
  std::string URL(const std::string& path) const;
  int Port() const;
  // How many requests reached path (answered or 404).
  int Hits(const std::string& path) const;
  // The body of the last request to path ("" when none).
  std::string LastBody(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
