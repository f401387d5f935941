/*
 * Runs local OCSP, timestamp and CRL endpoints for tests, backing HTTP handlers with the openssl
 * command-line tool. Each Add method writes certificates, keys and configuration into its own
 * numbered subdirectory of dir(), then registers a handler on server_ that saves the request body
 * to a file, runs openssl through RunProgram and serves the output file. LongTermPKI issues a
 * root, three CAs below it, responders, signers and a timestamping certificate whose extensions
 * point at URLs of svc, then registers the endpoints those URLs name. SignerRevocationDown
 * replaces the signer's OCSP and CRL endpoints with 404 responses.
 */
#include "ocsp_tsa/ocsp_tsa.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <openssl/asn1.h>
#include <openssl/x509.h>

extern char** environ;

namespace ocsp_tsa {

namespace fs = std::filesystem;

int RunProgram(const std::vector<std::string>& argv, const fs::path& dir, std::chrono::seconds limit,
               std::string* errorOutput) {
  // A process-wide counter gives each run its own stderr file, so concurrent runs in one directory
  // never share one.
  static std::atomic<int> seq{0};
  const fs::path errFile = dir / ("stderr-" + std::to_string(seq++) + ".txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Only standard error is kept, in a file readable by the owner alone; input and output go to
  // /dev/null.
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH, so argv[0] may be a bare program name such as openssl.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Spawn failure and timeout both return -1; real exit statuses are 0 to 255, so -1 cannot be
  // mistaken for one.
  if (rc != 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    // WNOHANG lets the loop check the deadline between 5 ms sleeps instead of blocking.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      // Killed, then reaped, so no zombie remains.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (errorOutput != nullptr) {
    std::ifstream in(errFile, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    *errorOutput = s.str();
  }
  // A child ended by a signal also reports -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Two-digit year, month, day, hours, minutes, seconds and a trailing Z, the time format of the
// openssl ca index file.
std::string IndexTime(const ASN1_TIME* t) {
  std::tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%y%m%d%H%M%SZ", &tm);
  return buf;
}

// Hex serial padded to whole bytes, e.g. A1B becomes 0A1B.
std::string SerialHex(const X509* x) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  if (out.size() % 2 == 1) out = "0" + out;
  return out;
}

std::string SubjectLine(const X509* x) {
  char* s = X509_NAME_oneline(X509_get_subject_name(x), nullptr, 0);
  std::string out = s;
  OPENSSL_free(s);
  return out;
}

}  // namespace

Services::Services() = default;
Services::~Services() = default;

void Services::AddOCSPResponder(const std::string& path, const testsupport::CertKey& issuer,
                                const std::vector<const testsupport::CertKey*>& known,
                                const std::vector<const testsupport::CertKey*>& revoked,
                                const testsupport::CertKey* responder) {
  // counter_ keeps the files of each responder and authority apart inside one directory.
  const fs::path base = dir() / ("ocsp" + std::to_string(counter_++));
  fs::create_directories(base);
  testsupport::WriteFile(base / "ca.pem", issuer.certPEM);
  // Without a separate responder, the issuer's certificate and key sign the responses.
  const testsupport::CertKey& signer = responder != nullptr ? *responder : issuer;
  testsupport::WriteFile(base / "rsigner.pem", signer.certPEM);
  testsupport::WriteFile(base / "rsigner.key", signer.keyPEM);
  std::string index;
  // One tab-separated index line per certificate: status V or R, expiry, revocation time (revoked
  // only), serial, the file name field unknown and the subject.
  auto add = [&](const testsupport::CertKey* ck, bool isRevoked) {
    const X509* x = ck->cert.x509();
    index += isRevoked ? "R\t" : "V\t";
    index += IndexTime(X509_get0_notAfter(x)) + "\t";
    // The certificate's own notBefore serves as its revocation time.
    if (isRevoked) index += IndexTime(X509_get0_notBefore(x));
    index += "\t" + SerialHex(x) + "\tunknown\t" + SubjectLine(x) + "\n";
  };
  for (const auto* ck : known) add(ck, false);
  for (const auto* ck : revoked) add(ck, true);
  testsupport::WriteFile(base / "index.txt", index);

  // Shared by every call of this handler, so request files get distinct numbers and openssl runs
  // one request at a time for this responder.
  auto mu = std::make_shared<std::mutex>();
  auto count = std::make_shared<int>(0);
  server_.SetHandler(path, [base, mu, count](const testsupport::HttpRequest& req) {
    std::lock_guard<std::mutex> lock(*mu);
    const std::string n = std::to_string((*count)++);
    testsupport::WriteFile(base / ("req" + n + ".der"), req.body);
    std::string err;
    const int rc = RunProgram({"openssl", "ocsp", "-index", (base / "index.txt").string(), "-CA",
                               (base / "ca.pem").string(), "-rsigner", (base / "rsigner.pem").string(), "-rkey",
                               (base / "rsigner.key").string(), "-reqin", (base / ("req" + n + ".der")).string(),
                               "-respout", (base / ("resp" + n + ".der")).string(), "-ndays", "1"},
                              base, std::chrono::seconds(30), &err);
    // A failing openssl run becomes a 500 response with its standard error in the body.
    if (rc != 0) return testsupport::HttpResponse{500, "text/plain", "openssl ocsp failed: " + err};
    return testsupport::HttpResponse{200, "application/ocsp-response",
                                     testsupport::ReadFile(base / ("resp" + n + ".der"))};
  });
}

void Services::AddTimestampAuthority(const std::string& path, const testsupport::CertKey& tsa,
                                     const std::vector<const testsupport::CertKey*>& chain) {
  const fs::path base = dir() / ("tsa" + std::to_string(counter_++));
  fs::create_directories(base);
  testsupport::WriteFile(base / "tsa.pem", tsa.certPEM);
  std::string chainPEM;
  for (const auto* ck : chain) chainPEM += ck->certPEM;
  testsupport::WriteFile(base / "chain.pem", chainPEM);
  testsupport::WriteFile(base / "tsa.key", tsa.keyPEM);
  // openssl ts reads and advances this serial file for each reply.
  testsupport::WriteFile(base / "serial", "01\n");
  // Every file in the ts configuration points into base; the certs line is added only when a chain
  // is given.
  const std::string conf =
      "[ tsa ]\n"
      "default_tsa = tsa_config\n"
      "[ tsa_config ]\n"
      "dir = " + base.string() + "\n"
      "serial = $dir/serial\n"
      "signer_cert = $dir/tsa.pem\n"
      "signer_key = $dir/tsa.key\n"
      "signer_digest = sha256\n" +
      (chain.empty() ? std::string() : "certs = $dir/chain.pem\n") +
      "default_policy = 1.2.3.4.1\n"
      "other_policies = 1.2.3.4.5\n"
      "digests = sha1, sha256, sha384, sha512\n"
      "accuracy = secs:1\n"
      "ordering = no\n"
      "tsa_name = no\n"
      "ess_cert_id_chain = no\n"
      "ess_cert_id_alg = sha256\n";
  testsupport::WriteFile(base / "tsa.cnf", conf);

  auto mu = std::make_shared<std::mutex>();
  auto count = std::make_shared<int>(0);
  server_.SetHandler(path, [base, mu, count](const testsupport::HttpRequest& req) {
    std::lock_guard<std::mutex> lock(*mu);
    const std::string n = std::to_string((*count)++);
    testsupport::WriteFile(base / ("query" + n + ".tsq"), req.body);
    std::string err;
    const int rc = RunProgram({"openssl", "ts", "-reply", "-config", (base / "tsa.cnf").string(), "-queryfile",
                               (base / ("query" + n + ".tsq")).string(), "-out",
                               (base / ("reply" + n + ".tsr")).string()},
                              base, std::chrono::seconds(30), &err);
    if (rc != 0) return testsupport::HttpResponse{500, "text/plain", "openssl ts failed: " + err};
    return testsupport::HttpResponse{200, "application/timestamp-reply",
                                     testsupport::ReadFile(base / ("reply" + n + ".tsr"))};
  });
}

void Services::AddCRL(const std::string& path, const testsupport::CertKey& issuer,
                      const std::vector<const testsupport::CertKey*>& revoked) {
  // The CRL is issued once here and served unchanged for every request.
  server_.Set(path, 200, "application/pkix-crl", testsupport::IssueCRL(issuer, revoked));
}

namespace {

testsupport::CertKey IssueCA(const std::string& name, int bits, const std::string& crlURL,
                             const testsupport::CertKey* issuer) {
  testsupport::IssueOptions o;
  o.commonName = name;
  o.organization = "Chipkey Test";
  o.isCA = true;
  o.bits = bits;
  o.crlURL = crlURL;
  // The root is backdated two days and valid ten years; the CAs below it get pathLen 0 and five
  // years.
  if (issuer == nullptr) {
    o.notBeforeOffset = -2L * 24 * 3600;
    o.notAfterOffset = 10L * 365 * 24 * 3600;
  } else {
    o.pathLen = 0;
    o.notAfterOffset = 5L * 365 * 24 * 3600;
  }
  return testsupport::Issue(o, issuer);
}

testsupport::CertKey IssueResponder(const std::string& name, int bits, bool noCheck, const std::string& crlURL,
                                    const testsupport::CertKey& issuer) {
  testsupport::IssueOptions o;
  o.commonName = name;
  o.bits = bits;
  // Responder certificates carry only digitalSignature with OCSPSigning; noCheck sets ocspNoCheck,
  // which tells clients not to check the responder's own status.
  o.keyUsage = "critical,digitalSignature";
  o.extendedKeyUsage = "critical,OCSPSigning";
  o.ocspNoCheck = noCheck;
  o.crlURL = crlURL;
  return testsupport::Issue(o, &issuer);
}

testsupport::CertKey IssueSigner(const std::string& name, int bits, const std::string& ocspURL,
                                 const std::string& crlURL, const testsupport::CertKey& issuer) {
  testsupport::IssueOptions o;
  o.commonName = name;
  o.bits = bits;
  o.keyUsage = "critical,digitalSignature,nonRepudiation";
  o.ocspURL = ocspURL;
  o.crlURL = crlURL;
  return testsupport::Issue(o, &issuer);
}

}  // namespace

LongTermPKI::LongTermPKI(int keyBits) {
  // The root has no CRL URL; each CA below it points at /root.crl on svc, which is served further
  // down.
  root = IssueCA("Chipkey LT Root CA", keyBits, "", nullptr);
  signingCA = IssueCA("Chipkey LT Signing CA", keyBits, svc.URL("/root.crl"), &root);
  tsaCA = IssueCA("Chipkey LT Timestamping CA", keyBits, svc.URL("/root.crl"), &root);
  crlOnlyCA = IssueCA("Chipkey LT CRL-only CA", keyBits, svc.URL("/root.crl"), &root);

  // The signing responder has ocspNoCheck and no CRL URL; the TSA responder below lacks
  // ocspNoCheck and has a CRL URL.
  signingResponder = IssueResponder("Chipkey LT Signing OCSP", keyBits, true, "", signingCA);
  leaf = IssueSigner("Ion Popescu", keyBits, svc.URL("/ocsp-signing"), svc.URL("/signing.crl"), signingCA);
  // revokedLeaf is listed as revoked both in signing.crl and in the signing responder's index.
  revokedLeaf = IssueSigner("Maria Revocata", keyBits, svc.URL("/ocsp-signing"), svc.URL("/signing.crl"), signingCA);

  tsaResponder = IssueResponder("Chipkey LT TSA OCSP", keyBits, false, svc.URL("/tsa.crl"), tsaCA);
  testsupport::IssueOptions t;
  t.commonName = "Chipkey LT TSA";
  t.bits = keyBits;
  t.keyUsage = "critical,digitalSignature";
  t.extendedKeyUsage = "critical,timeStamping";
  t.ocspURL = svc.URL("/ocsp-tsa");
  t.crlURL = svc.URL("/tsa.crl");
  tsa = testsupport::Issue(t, &tsaCA);

  // crlOnlyLeaf has no OCSP URL, so only its CRL can report its status.
  crlOnlyLeaf = IssueSigner("Andrei Crl", keyBits, "", svc.URL("/crlonly.crl"), crlOnlyCA);

  // Endpoints are registered after issuing, since the CRLs and OCSP indexes are built from the
  // issued certificates.
  svc.AddCRL("/root.crl", root);
  svc.AddCRL("/signing.crl", signingCA, {&revokedLeaf});
  svc.AddCRL("/tsa.crl", tsaCA);
  svc.AddCRL("/crlonly.crl", crlOnlyCA);
  // Each responder's index lists the certificates it answers for, its own responder certificate
  // included, and responses are signed with the responder key rather than the CA's.
  svc.AddOCSPResponder("/ocsp-signing", signingCA, {&leaf, &signingResponder}, {&revokedLeaf}, &signingResponder);
  svc.AddOCSPResponder("/ocsp-tsa", tsaCA, {&tsa, &tsaResponder}, {}, &tsaResponder);
  // Timestamp replies can carry the TSA CA and the root as their chain.
  svc.AddTimestampAuthority("/tsa", tsa, {&tsaCA, &root});
}

// Afterwards both revocation sources for the signing CA's leaves answer 404, while the TSA
// endpoints stay up.
void LongTermPKI::SignerRevocationDown() {
  svc.Set("/ocsp-signing", 404, "");
  svc.Set("/signing.crl", 404, "");
}

}  // namespace ocsp_tsa
