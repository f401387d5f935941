// The API over the real token client: a SoftHSM2 token for the happy path,
// the scriptable test module for what a real token cannot be told to do.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <thread>

#include "api_fixture.h"
#include "common/log.h"
#include "common/sync.h"
#include "common/text.h"
#include "mock_config.h"
#include "pdfs/pdfs.h"
#include "testpki/testpki.h"

namespace web {
namespace {

using nlohmann::json;
using webtest::Body;

// Every test reads the same shared PKI from TestPKI::Small(): its leaf certificate and key go onto
// the tokens, its intermediate is served as the issuer, and its leaf certificate verifies the
// signatures.
const testsupport::TestPKI& PKI() { return testsupport::TestPKI::Small(); }

// The slot of the first token in /api/slots.
std::string FirstTokenSlot(httplib::Client& c) {
  auto slots = Body(c.Get("/api/slots"));
  // An empty string means no slot was listed, which the caller catches with ASSERT_FALSE; the slot
  // ID comes back as a JSON number and is turned into decimal text because /api/authenticate takes
  // form parameters.
  if (!slots.contains("slots") || slots["slots"].empty()) return "";
  return std::to_string(slots["slots"][0]["slot_id"].get<unsigned long>());
}

// One session in the order the API requires: locked before login, a wrong PIN refused with its
// code, the right PIN giving a bearer, a certificate selected, a signature that verifies, then the
// bearer dead after logout.
TEST(SoftHSM, LoginSelectSignLogout) {
  testsupport::SoftHsmToken token("Semnătură", "123456");
  token.Import(PKI().leaf, "Ion Popescu", "\x01");
  auto handler = NewChipkeyHandler({testsupport::SoftHsmToken::ModulePath()});
  ASSERT_TRUE(handler) << handler.error().text();
  webtest::ApiServer server(*handler);
  auto c = server.Client();

  auto health = Body(c->Get("/api/health"));
  EXPECT_EQ(health["token_connected"], true);
  EXPECT_EQ(health["token_label"], "Semnătură");
  // A connected token is not yet unlocked; it is still false after login and only turns true once
  // a certificate is selected, as the check after the select shows.
  EXPECT_EQ(health["unlocked"], false);
  const std::string slot = FirstTokenSlot(*c);
  ASSERT_FALSE(slot.empty());

  // The wrong PIN is tried first, so the test also shows that one failed try does not stop the
  // right PIN from logging in afterwards.
  auto wrong = c->Post("/api/authenticate", httplib::Params{{"pin", "000000"}, {"slot_id", slot}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  auto wj = Body(wrong);
  EXPECT_EQ(wj["code"], "CKR_PIN_INCORRECT") << wj.dump();
  EXPECT_EQ(wj["hint"], "The PIN you entered is incorrect.");
  EXPECT_EQ(wj["success"], false);

  auto login = c->Post("/api/authenticate", httplib::Params{{"pin", "123456"}, {"slot_id", slot}});
  ASSERT_EQ(login->status, 200) << login->body;
  // This bearer is sent in the header of every later call: certificates, select, sign and logout.
  const std::string bearer = Body(login)["token"];

  auto certs = Body(c->Get("/api/certificates", webtest::Bearer(bearer)));
  ASSERT_EQ(certs["certificates"].size(), 1u) << certs.dump();
  EXPECT_EQ(certs["certificates"][0]["label"], "Ion Popescu");
  EXPECT_EQ(certs["certificates"][0]["subject"], "CN=Ion Popescu,C=RO");

  auto sel = c->Post("/api/certificates/select", webtest::Bearer(bearer), httplib::Params{{"index", "0"}});
  ASSERT_EQ(sel->status, 200) << sel->body;
  EXPECT_EQ(Body(c->Get("/api/health"))["unlocked"], true);

  // The data carries non-ASCII UTF-8 bytes, so the form encoding and the signature must keep them
  // byte for byte for the check against the leaf certificate to pass.
  const std::string data = "factura 2024/17 \xc8\x99i anexa";
  auto signed_ = c->Post("/api/sign", webtest::Bearer(bearer), httplib::Params{{"data", data}});
  ASSERT_EQ(signed_->status, 200) << signed_->body;
  std::string sig;
  // The signature comes back base64-encoded in JSON and is decoded before it is checked over
  // exactly the bytes that were sent.
  ASSERT_TRUE(common::Base64Decode(Body(signed_)["signature"].get<std::string>(), sig));
  EXPECT_TRUE(webtest::Verifies(PKI().leaf.cert, data, sig));

  auto out = c->Post("/api/logout", webtest::Bearer(bearer), "", "text/plain");
  EXPECT_EQ(Body(out), json({{"success", true}, {"message", "Logged out successfully"}}));
  // After logout the same bearer is refused with 401, so logout ends the session and does more
  // than answer.
  EXPECT_EQ(c->Post("/api/sign", webtest::Bearer(bearer), httplib::Params{{"data", data}})->status, 401);
}

// Each test first describes its tokens and rules on cfg; Serve installs that configuration and
// only then builds the handler on the scriptable module, so everything configured after Serve is
// never seen.
class MockToken : public ::testing::Test {
 protected:
  // dir is declared before cfg, so it is built first and its path exists when cfg is constructed
  // from it.
  MockToken() : cfg(dir.path()) {}

  pkcs11mock::MockToken& Card() {
    // Slot 5 and PIN "1234" are what the tests later send; the token is returned by reference so a
    // test can chain settings such as PinTriesLeft onto it.
    auto& t = cfg.AddToken("card").SlotID(5).Label("Semnatura").Serial("1001").Pin("1234");
    t.AddKeyPair(PKI().leaf.cert.der(), PKI().leaf.keyPEM, "\x01", "Semnatura");
    return t;
  }

  std::unique_ptr<webtest::ApiServer> Serve() {
    // EXPECT is used because ASSERT cannot return a value; on failure nullptr is returned, and
    // each caller's ASSERT_TRUE stops the test.
    EXPECT_TRUE(cfg.Install().has_value());
    auto handler = NewChipkeyHandler({pkcs11mock::kModulePath});
    EXPECT_TRUE(handler) << (handler ? "" : handler.error().text());
    if (!handler) return nullptr;
    return std::make_unique<webtest::ApiServer>(*handler);
  }

  // The module logs every PIN it receives, so an empty list proves that no login call carried a
  // PIN.
  std::vector<pkcs11mock::PinRecord> Pins() { return pkcs11mock::ReadPinLog(cfg.pin_log()).value(); }

  testsupport::TempDir dir;
  pkcs11mock::MockConfig cfg;
};

TEST_F(MockToken, FinalTryIsRefusedWithoutSendingThePIN) {
  Card().PinTriesLeft(1);
  auto server = Serve();
  ASSERT_TRUE(server);
  auto c = server->Client();
  auto r = c->Post("/api/authenticate", httplib::Params{{"pin", "1234"}, {"slot_id", "5"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  auto j = Body(r);
  EXPECT_EQ(j["success"], false);
  // The refusal is the agent's own Romanian message; no PKCS#11 return value exists for it, so the
  // answer carries no code and no hint.
  EXPECT_TRUE(j["error"].get<std::string>().starts_with("ultima încercare de PIN")) << j.dump();
  EXPECT_FALSE(j.contains("code")) << j.dump();
  EXPECT_FALSE(j.contains("hint")) << j.dump();
  EXPECT_TRUE(Pins().empty()) << "no PIN may reach a token on its final try";
}

TEST_F(MockToken, WrongPINAndSigningFailuresCarryTheirCodes) {
  // Five tries leave room for the wrong PIN and then the right one.
  Card().PinTries(5);
  cfg.AddRule(pkcs11mock::MockRule("C_Sign").Rv(0x30));  // CKR_DEVICE_ERROR on every signature
  auto server = Serve();
  ASSERT_TRUE(server);
  auto c = server->Client();

  auto wrong = Body(c->Post("/api/authenticate", httplib::Params{{"pin", "9999"}, {"slot_id", "5"}}));
  EXPECT_EQ(wrong["code"], "CKR_PIN_INCORRECT") << wrong.dump();
  EXPECT_EQ(wrong["hint"], "The PIN you entered is incorrect.");

  const std::string bearer = webtest::Login(*c, "1234", "5");
  ASSERT_FALSE(bearer.empty());
  ASSERT_EQ(c->Post("/api/certificates/select", webtest::Bearer(bearer), httplib::Params{{"index", "0"}})->status,
            200);
  auto failed = c->Post("/api/sign", webtest::Bearer(bearer), httplib::Params{{"data", "x"}});
  ASSERT_TRUE(failed);
  // A device error on C_Sign is answered with 500, while a wrong PIN is answered with 401.
  EXPECT_EQ(failed->status, 500);
  auto j = Body(failed);
  EXPECT_EQ(j["code"], "CKR_DEVICE_ERROR") << j.dump();
  EXPECT_TRUE(j["hint"].get<std::string>().starts_with("The token returned a generic device error.")) << j.dump();
}

TEST_F(MockToken, SlotsReportThePINState) {
  Card().PinTriesLeft(1);
  auto server = Serve();
  ASSERT_TRUE(server);
  auto c = server->Client();
  auto present = Body(c->Get("/api/slots"));
  ASSERT_EQ(present["slots"].size(), 1u) << present.dump();
  EXPECT_EQ(present["slots"][0]["slot_id"], 5);
  // PinTriesLeft(1) shows up here as pin_final_try, so a page can warn before any PIN is sent.
  EXPECT_EQ(present["slots"][0]["pin_final_try"], true);
}

TEST_F(MockToken, TheUsersCertificateIsTheFirstOfferedEvenBehindCACertificates) {
  // The module lists the chain's CA certificates (which have no key) first,
  // more of them than a page can choose from.
  auto& t = cfg.AddToken("card").SlotID(5).Label("Semnatura").Serial("1001").Pin("1234");
  // The three keyless certificates come before the key pair, and the root's DER is added twice
  // under two labels.
  t.AddCertificate(PKI().root.cert.der(), "\x0a", "Root");
  t.AddCertificate(PKI().intermediate.cert.der(), "\x0b", "Issuing CA");
  t.AddCertificate(PKI().root.cert.der(), "\x0c", "Root (old)");
  t.AddKeyPair(PKI().leaf.cert.der(), PKI().leaf.keyPEM, "\x01", "Semnatura");
  auto server = Serve();
  ASSERT_TRUE(server);
  auto c = server->Client();
  const std::string bearer = webtest::Login(*c, "1234", "5");
  ASSERT_FALSE(bearer.empty());

  auto certs = Body(c->Get("/api/certificates", webtest::Bearer(bearer)));
  // All four are listed, so the duplicate root is not merged; the certificate with a key moves to
  // the front, and the rest keep the module's order, with Root second.
  ASSERT_EQ(certs["certificates"].size(), 4u) << certs.dump();
  EXPECT_EQ(certs["certificates"][0]["label"], "Semnatura") << certs.dump();
  EXPECT_EQ(certs["certificates"][1]["label"], "Root") << certs.dump();

  auto sel = c->Post("/api/certificates/select", webtest::Bearer(bearer), httplib::Params{{"index", "0"}});
  ASSERT_EQ(sel->status, 200) << sel->body;
  EXPECT_EQ(Body(sel)["label"], "Semnatura");
  auto signed_ = c->Post("/api/sign", webtest::Bearer(bearer), httplib::Params{{"data", "x"}});
  ASSERT_EQ(signed_->status, 200) << signed_->body;
  std::string sig;
  ASSERT_TRUE(common::Base64Decode(Body(signed_)["signature"].get<std::string>(), sig));
  EXPECT_TRUE(webtest::Verifies(PKI().leaf.cert, "x", sig));
}

TEST_F(MockToken, HealthAnswersWhileTheChainWaitsForAnIssuerDownload) {
  // The signing certificate names where its issuer is downloaded from, and
  // that server keeps the download waiting until the test lets it answer.
  testsupport::HttpServer issuers;
  common::OneShot answer;
  issuers.SetHandler("/ca.cer", [&](const testsupport::HttpRequest&) {
    // The handler blocks until answer is closed; the 20-second cap keeps a failed test from
    // hanging for good.
    answer.WaitFor(std::chrono::seconds(20));
    return testsupport::HttpResponse{200, "application/pkix-cert", PKI().intermediate.cert.der(), {}};
  });
  testsupport::IssueOptions o;
  o.commonName = "Ion Popescu";
  o.bits = 1024;
  o.caIssuers = {issuers.URL("/ca.cer")};
  const testsupport::CertKey leaf = testsupport::Issue(o, &PKI().intermediate);
  cfg.AddToken("card").SlotID(5).Label("Semnatura").Serial("1001").Pin("1234").AddKeyPair(
      leaf.cert.der(), leaf.keyPEM, "\x01", "Semnatura");
  auto server = Serve();
  ASSERT_TRUE(server);
  auto c = server->Client();
  // The 30-second read timeout is longer than the issuer server's 20-second wait, so the client
  // does not give up first.
  c->set_read_timeout(30, 0);
  const std::string bearer = webtest::Login(*c, "1234", "5");
  ASSERT_FALSE(bearer.empty());
  ASSERT_EQ(c->Post("/api/certificates/select", webtest::Bearer(bearer), httplib::Params{{"index", "0"}})->status,
            200);

  // The capture starts before signing, so every log line written during the download is recorded.
  common::log::Capture logs;
  int signStatus = 0;
  // Signing runs on its own thread because its request blocks until the issuer download is let go;
  // -1 records that no response came.
  std::thread signing([&] {
    auto sc = server->Client();
    sc->set_read_timeout(30, 0);
    httplib::MultipartFormDataItems form{{"pdf", testpdfs::Make(), "contract.pdf", "application/pdf"},
                                         {"tsa_url", "", "", ""}};
    auto r = sc->Post("/api/sign-pdf", webtest::Bearer(bearer), form);
    signStatus = r ? r->status : -1;
  });
  // The loop waits up to about ten seconds (5000 × 2 ms) for the issuer request to arrive, so the
  // health call is made while the download is held.
  for (int i = 0; i < 5000 && issuers.Hits("/ca.cer") == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto health = c->Get("/api/health");
  // Checked before the download is let go: the answer came while it waited,
  // not after it failed or finished.
  const std::string logsThen = logs.Text();
  answer.Close();
  signing.join();

  EXPECT_EQ(issuers.Hits("/ca.cer"), 1);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(Body(health)["unlocked"], true);
  // Neither a finished nor a failed fetch had been logged when health answered, so health did not
  // wait for the chain.
  EXPECT_EQ(logsThen.find("AIA fetch"), std::string::npos) << logsThen;
  EXPECT_EQ(signStatus, 200);
  EXPECT_TRUE(logs.Contains("[pkcs11] AIA fetched")) << logs.Text();
}

}  // namespace
}  // namespace web
