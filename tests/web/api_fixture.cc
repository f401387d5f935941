/*
 * Test doubles and helpers for web API tests. FakeClient stands in for the device client: each
 * method locks mu, records calls and arguments in public fields, and returns a configured error
 * when one is set, otherwise canned data. ApiServer runs web::ServeQuiet on a background thread
 * over a listener bound at construction, and Stop closes that listener, joins the thread and
 * returns the serve result. RawExchange and RawStatus speak HTTP over a bare socket, while Certs
 * shares one certificate hierarchy per program. Login, Bearer, Body and Verifies wrap common
 * request and check steps.
 */
#include "api_fixture.h"

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testpki/testpki.h"

namespace webtest {

// The call is counted before any check, so failed attempts count too. authError takes precedence
// over the PIN comparison, and loggedIn changes only on a match.
common::Status FakeClient::Authenticate(const std::string& p) {
  std::lock_guard lock(mu);
  ++authCalls;
  if (authError) return common::Fail(*authError);
  if (p != pin) return common::Fail("PIN greșit");
  loggedIn = true;
  return common::Ok();
}

common::Certificate FakeClient::GetCertificate() {
  std::lock_guard lock(mu);
  return selected;
}

// The chain is just the selected certificate, or empty when nothing is selected.
std::vector<common::Certificate> FakeClient::GetCertificateChain() {
  std::lock_guard lock(mu);
  if (selected.empty()) return {};
  return {selected};
}

// Returns null while no certificate is selected, even if signer is set.
std::shared_ptr<common::Signer> FakeClient::GetSigner() {
  std::lock_guard lock(mu);
  return selected.empty() ? nullptr : signer;
}

common::Result<std::vector<pkcs11::CertificateInfo>> FakeClient::ListCertificates() {
  std::lock_guard lock(mu);
  if (listCertsError) return common::Fail(*listCertsError);
  return certs;
}

// throwOnSlots is checked before slotsError, so a test can exercise the exception path even when
// an error is also configured.
common::Result<std::vector<pkcs11::SlotInfo>> FakeClient::ListChipkeys() {
  std::lock_guard lock(mu);
  if (throwOnSlots) throw std::runtime_error("driver blew up");
  if (slotsError) return common::Fail(*slotsError);
  return slots;
}

// Calls are counted even when they fail, and loggedIn stays true when logoutError is set.
common::Status FakeClient::Logout() {
  std::lock_guard lock(mu);
  ++logoutCalls;
  if (logoutError) return common::Fail(*logoutError);
  loggedIn = false;
  return common::Ok();
}

common::Status FakeClient::SelectCertificate(const pkcs11::CertificateInfo& info) {
  std::lock_guard lock(mu);
  if (selectError) return common::Fail(*selectError);
  selected = info.Cert;
  return common::Ok();
}

void FakeClient::SetModule(int index) {
  std::lock_guard lock(mu);
  lastModule = index;
}

void FakeClient::SetSlot(unsigned long slotID) {
  std::lock_guard lock(mu);
  lastSlot = slotID;
}

// The data is recorded before the error checks, so tests see what was requested even on failure.
common::Result<std::string> FakeClient::SignData(const std::string& data) {
  std::lock_guard lock(mu);
  ++signCalls;
  lastSigned = data;
  if (signError) return common::Fail(*signError);
  if (!signer) return common::Fail("no key");
  return signer->SignRawAttributes(data, common::Hash::SHA256);
}

// The listener is bound before the thread starts, so a bind failure throws with no thread left to
// join.
ApiServer::ApiServer(std::shared_ptr<web::ChipkeyHandler> handler, const std::string& address)
    : handler_(std::move(handler)) {
  auto l = web::Listen(address);
  if (!l) throw std::runtime_error("listen: " + l.error().text());
  listener_ = std::move(*l);
  // The thread writes result_, and Stop reads it only after join.
  thread_ = std::thread([this] { result_ = web::ServeQuiet(handler_, *listener_); });
}

ApiServer::~ApiServer() { (void)Stop(); }

// stopped_ makes this idempotent, so later calls just return the stored result. Closing the
// listener is what ends ServeQuiet and lets join return.
common::Status ApiServer::Stop() {
  if (!stopped_) {
    stopped_ = true;
    listener_->Close();
    thread_.join();
  }
  return result_;
}

// The timeouts keep a hung server from stalling a test.
std::unique_ptr<httplib::Client> ApiServer::Client() const {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", Port());
  c->set_connection_timeout(std::chrono::seconds(5));
  c->set_read_timeout(std::chrono::seconds(10));
  return c;
}

namespace {

// True once out holds a whole answer: its header block and as many body
// bytes as it announced.
bool AnswerComplete(const std::string& out) {
  auto end = out.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = out.substr(0, end);
  for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  size_t length = 0;
  // The header block was lowercased above, so Content-Length matches in any case. The 17 skips
  // "\r\ncontent-length:". With no such header, length stays 0 and the answer is complete once the
  // headers end.
  if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    length = std::stoul(head.substr(at + 17));
  }
  // For example, a blank line starting at offset 40 with Content-Length 5 needs at least 49 bytes.
  return out.size() >= end + 4 + length;
}

}  // namespace

// Returns "" when the socket or the connection fails. MSG_NOSIGNAL turns a closed peer into a send
// error instead of SIGPIPE. Reading polls in 200 ms steps for up to 10 seconds and stops early on
// close, error or a complete answer.
std::string RawExchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      if (AnswerComplete(out)) break;
    }
  }
  close(fd);
  return out;
}

// Only "HTTP/1.1 " answers are recognised; for example, "HTTP/1.1 404 Not Found" gives 404.
// Anything else, or an answer under 12 characters, gives 0.
int RawStatus(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// Gives JSON null when the request failed. Parsing without exceptions turns a malformed body into
// a discarded value instead of throwing.
nlohmann::json Body(const httplib::Result& r) {
  if (!r) return nullptr;
  return nlohmann::json::parse(r->body, nullptr, false);
}

// Built on the first call only, with full-size keys from Create, and shared by every later caller.
const SharedCerts& Certs() {
  static const SharedCerts certs = [] {
    auto pki = testsupport::TestPKI::Create();
    SharedCerts c;
    c.leaf = pki.leaf.cert;
    c.intermediate = pki.intermediate.cert;
    c.root = pki.root.cert;
    c.leafSigner = pki.leaf.Signer();
    return c;
  }();
  return certs;
}

httplib::Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Returns "" on a transport failure, a non-200 status or a body without a token.
std::string Login(httplib::Client& c, const std::string& pin, const std::string& slot) {
  auto r = c.Post("/api/authenticate", httplib::Params{{"pin", pin}, {"slot_id", slot}});
  if (!r || r->status != 200) return "";
  return Body(r).value("token", "");
}

// True only when sig is a valid SHA-256 signature over data under the certificate's public key.
bool Verifies(const common::Certificate& cert, const std::string& data, const std::string& sig) {
  auto key = cert.publicKey();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace webtest
