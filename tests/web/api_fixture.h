// Test helpers: a scriptable token client, the API served on a loopback
// port, and raw HTTP for requests a well-behaved client would not send.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "pkcs11/types.h"
#include "web/handler.h"

namespace webtest {

// A token client whose answers the test sets. Every call is counted so a
// test can tell what reached the "token".
class FakeClient : public pkcs11::ChipkeyClientInterface {
 public:
  std::mutex mu;  // guards everything below
  std::string pin = "123456";
  std::optional<common::Error> authError;  // returned instead of checking the PIN
  std::vector<pkcs11::CertificateInfo> certs;
  std::optional<common::Error> listCertsError;
  std::optional<common::Error> selectError;
  std::vector<pkcs11::SlotInfo> slots;
  std::optional<common::Error> slotsError;
  std::optional<common::Error> signError;
  std::optional<common::Error> logoutError;
  std::shared_ptr<common::SoftwareSigner> signer;
  common::Certificate selected;
  bool loggedIn = false;
  bool throwOnSlots = false;
  unsigned long lastSlot = 0;
  int lastModule = -2;
  std::string lastSigned;
  int authCalls = 0, logoutCalls = 0, signCalls = 0;

  common::Status Authenticate(const std::string& p) override;
  common::Status Close() override { return common::Ok(); }
  common::Certificate GetCertificate() override;
  std::vector<common::Certificate> GetCertificateChain() override;
  std::shared_ptr<common::Signer> GetSigner() override;
  common::Result<std::vector<pkcs11::CertificateInfo>> ListCertificates() override;
  common::Result<std::vector<pkcs11::SlotInfo>> ListChipkeys() override;
  common::Status Logout() override;
  common::Status SelectCertificate(const pkcs11::CertificateInfo& info) override;
  void SetModule(int index) override;
  void SetSlot(unsigned long slotID) override;
  common::Result<std::string> SignData(const std::string& data) override;
};

// The API served by ServeQuiet on a loopback address (127.0.0.1 with a free
// port unless told otherwise); stopped and joined on destruction.
class ApiServer {
 public:
  explicit ApiServer(std::shared_ptr<web::ChipkeyHandler> handler, const std::string& address = "127.0.0.1:0");
  ~ApiServer();
  int Port() const { return listener_->Port(); }
  // The Host header value a client of 127.0.0.1 sends.
  std::string Host() const { return "127.0.0.1:" + std::to_string(Port()); }
  std::unique_ptr<httplib::Client> Client() const;
  // Stops serving and returns what ServeQuiet answered.
  common::Status Stop();

 private:
  std::shared_ptr<web::ChipkeyHandler> handler_;
  std::unique_ptr<web::Listener> listener_;
  std::thread thread_;
  common::Status result_;
  bool stopped_ = false;
};

// Sends bytes as they are and returns the server's first answer (or what
// came before it closed the connection, or 10 s passed).
std::string RawExchange(int port, const std::string& request);
// The status code of a raw answer, or 0.
int RawStatus(const std::string& answer);

nlohmann::json Body(const httplib::Result& r);

// A PKI made once per test program (RSA key generation is slow).
struct SharedCerts {
  common::Certificate leaf, intermediate, root;
  std::shared_ptr<common::SoftwareSigner> leafSigner;
};
const SharedCerts& Certs();

httplib::Headers Bearer(const std::string& token);
// Logs in on the fake with its PIN and returns the session token.
std::string Login(httplib::Client& c, const std::string& pin = "123456", const std::string& slot = "0");

// Whether sig is cert's RSA PKCS#1 v1.5 SHA-256 signature of data.
bool Verifies(const common::Certificate& cert, const std::string& data, const std::string& sig);

}  // namespace webtest
