/*
 * Builds the test PKI, timestamp authority and SoftHSM2 token behind the signing tests, publishes
 * the chain, OCSP, CRL and timestamp endpoints on the local services, serves the API in-process on
 * a free loopback port, and logs a client in through that API. TokenSetup's members are built in
 * declaration order, services first, so each later member can use the earlier ones.
 */
#include "token_setup.h"

#include <gtest/gtest.h>

namespace signpdftest {

namespace {

// The OCSP, CRL and issuer addresses all point at the local services, so they only answer once the
// TokenSetup constructor has published those paths.
testsupport::TestPKI MakePKI(const ocsp_tsa::Services& services) {
  testsupport::PKIOptions o;
  o.leafCommonName = "Ion Popescu";
  o.ocspURL = services.URL("/ocsp");
  o.crlURL = services.URL("/crl/issuing.crl");
  // The token holds only the signer's certificate, as real ones usually do:
  // the rest of the chain is downloaded from these addresses.
  o.leafCAIssuers = {services.URL("/ca/issuing.cer")};
  o.intermediateCAIssuers = {services.URL("/ca/root.cer")};
  return testsupport::TestPKI::Create(o);
}

// The TSA certificate is issued directly under the test root, the same anchor the validators are
// given.
testsupport::CertKey MakeTSA(const testsupport::TestPKI& pki) {
  testsupport::IssueOptions o;
  o.commonName = "Chipkey Test TSA";
  o.extendedKeyUsage = "critical,timeStamping";
  o.keyUsage = "critical,digitalSignature";
  return testsupport::Issue(o, &pki.root);
}

}  // namespace

// The initializer list depends on member order: pki needs the services' URLs, tsa needs pki, and
// check needs the root PEM, so reordering the struct's fields would hand over members not yet
// built.
TokenSetup::TokenSetup() : pki(MakePKI(services)), tsa(MakeTSA(pki)), check(pki.root.certPEM) {
  services.AddOCSPResponder("/ocsp", pki.intermediate, {&pki.leaf});
  services.Set("/crl/issuing.crl", 200, testsupport::IssueCRL(pki.intermediate, {}));
  services.AddTimestampAuthority("/tsa", tsa);
  services.Set("/ca/issuing.cer", 200, pki.intermediate.cert.der());
  services.Set("/ca/root.cer", 200, pki.root.cert.der());
  // Only the leaf goes onto the token; the issuing and root certificates are reached through the
  // addresses published above.
  token.Import(pki.leaf, "Semnătură calificată", "\x01");
}

InProcessAPI::InProcessAPI(std::shared_ptr<web::ChipkeyHandler> handler) : handler_(std::move(handler)) {
  // Port 0 lets the system pick a free port, which Port() later reads back from the listener.
  auto l = web::Listen("127.0.0.1:0");
  if (!l) throw std::runtime_error("listen: " + l.error().text());
  listener_ = std::move(*l);
  // The thread reaches handler_ and listener_ through this, so both must outlive it; the
  // destructor closes the listener before joining.
  thread_ = std::thread([this] { (void)web::ServeQuiet(handler_, *listener_); });
}

InProcessAPI::~InProcessAPI() {
  listener_->Close();
  thread_.join();
}

std::unique_ptr<httplib::Client> InProcessAPI::Client() const {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", Port());
  c->set_connection_timeout(std::chrono::seconds(5));
  // Connecting may take five seconds and each read up to two minutes.
  c->set_read_timeout(std::chrono::seconds(120));
  return c;
}

httplib::Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

std::string LoginAndSelect(httplib::Client& c, const std::string& pin) {
  auto slots = c.Get("/api/slots");
  if (!slots || slots->status != 200) {
    ADD_FAILURE() << "GET /api/slots failed";
    return "";
  }
  auto list = nlohmann::json::parse(slots->body)["slots"];
  for (const auto& s : list) {
    // A slot without has_token, or with it false, is skipped; only the first slot that has a token
    // is tried, and any failure there returns "" without looking further.
    if (!s.value("has_token", false)) continue;
    auto auth = c.Post("/api/authenticate",
                       httplib::Params{{"pin", pin},
                                       {"slot_id", std::to_string(s["slot_id"].get<unsigned long>())},
                                       {"module_index", std::to_string(s["module_index"].get<int>())}});
    if (!auth || auth->status != 200) {
      ADD_FAILURE() << "login failed: " << (auth ? auth->body : "no answer");
      return "";
    }
    std::string token = nlohmann::json::parse(auth->body)["token"];
    auto sel = c.Post("/api/certificates/select", Bearer(token), httplib::Params{{"index", "0"}});
    if (!sel || sel->status != 200) {
      ADD_FAILURE() << "select failed: " << (sel ? sel->body : "no answer");
      return "";
    }
    return token;
  }
  ADD_FAILURE() << "no slot with a token: " << slots->body;
  return "";
}

}  // namespace signpdftest
