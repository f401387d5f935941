// The real components behind the PDF signing tests: a SoftHSM2 token holding
// the signer's key with its chain, an OCSP responder and a CRL for the
// signer, a timestamp authority, and the validators trusting the test root.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "ocsp_tsa/ocsp_tsa.h"
#include "signcheck/signcheck.h"
#include "testpki/testpki.h"
#include "web/handler.h"

namespace signpdftest {

inline constexpr const char* kPIN = "135790";

struct TokenSetup {
  ocsp_tsa::Services services;
  testsupport::TestPKI pki;
  testsupport::CertKey tsa;
  testsupport::SoftHsmToken token{"Chipkey Semnare", kPIN};
  signcheck::Validators check;

  TokenSetup();
  std::string TSAURL() const { return services.URL("/tsa"); }
};

// The API over a real token client (all modules given), served on
// 127.0.0.1 with a free port until destruction.
class InProcessAPI {
 public:
  explicit InProcessAPI(std::shared_ptr<web::ChipkeyHandler> handler);
  ~InProcessAPI();
  int Port() const { return listener_->Port(); }
  std::unique_ptr<httplib::Client> Client() const;

 private:
  std::shared_ptr<web::ChipkeyHandler> handler_;
  std::unique_ptr<web::Listener> listener_;
  std::thread thread_;
};

// Logs in on the first slot with a token and selects certificate 0; the
// bearer token, or "" with a test failure recorded.
std::string LoginAndSelect(httplib::Client& c, const std::string& pin = kPIN);

httplib::Headers Bearer(const std::string& token);

}  // namespace signpdftest
