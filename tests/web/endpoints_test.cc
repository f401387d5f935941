// The endpoints over real HTTP against a scriptable token client: every
// answer's status and exact JSON.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <functional>

#include "api_fixture.h"
#include "common/text.h"
#include "events/bus.h"
#include "pkcs11/errors.h"

namespace web {
namespace {

using nlohmann::json;
using webtest::Body;
using webtest::Certs;

// The exact 401 text expected whenever the bearer token is missing, unknown, superseded or
// expired.
const char* const kNotActive =
    "Session is not active - it may have been superseded by another login. Please authenticate again.";

// Builds a certificate list entry with fixed handles 7 and 8; the tests compare only the label and
// the certificate.
pkcs11::CertificateInfo CertEntry(const common::Certificate& c, const std::string& label) {
  pkcs11::CertificateInfo info;
  info.Cert = c;
  info.Label = label;
  info.Handle = 7;
  info.PrivateKeyHandle = 8;
  return info;
}

class Endpoints : public ::testing::Test {
 protected:
  // Two certificates, with the leaf first so that index 0 selects it, and two slots: slot 0 has no
  // token, while slot 3 on module 1 has a token with an empty label and a model name that health
  // is expected to show in the label's place.
  void SetUp() override {
    fake->signer = Certs().leafSigner;
    fake->certs = {CertEntry(Certs().leaf, "Semnătură calificată"), CertEntry(Certs().intermediate, "CA")};
    pkcs11::SlotInfo empty;
    empty.SlotID = 0;
    empty.Description = "Reader 0";
    pkcs11::SlotInfo withToken;
    withToken.SlotID = 3;
    withToken.ModuleIndex = 1;
    withToken.Description = "Reader 1";
    withToken.HasToken = true;
    withToken.TokenLabel = "";
    withToken.TokenModel = "ePass2003";
    fake->slots = {empty, withToken};
  }

  // Declared in this order so the fake is built before the handler that wraps it and the server
  // before the client that needs its port.
  std::shared_ptr<webtest::FakeClient> fake = std::make_shared<webtest::FakeClient>();
  std::shared_ptr<ChipkeyHandler> handler = NewChipkeyHandlerWithClient(fake);
  webtest::ApiServer server{handler};
  std::unique_ptr<httplib::Client> c = server.Client();
};

// /api/slots lists only slots with a token unless all is present and non-empty: even "0" counts,
// while "all=" does not. A ListChipkeys error becomes 500 carrying exactly the error's text.
TEST_F(Endpoints, HealthSlotsAndDiagnostics) {
  auto h = c->Get("/api/health");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(Body(h), json({{"success", true},
                           {"version", "1.9.0"},
                           {"token_connected", true},
                           {"token_label", "ePass2003"},
                           {"unlocked", false},
                           {"can_confirm", false}}))
      << "an empty label is shown by the model";

  auto slots = Body(c->Get("/api/slots"));
  ASSERT_EQ(slots["slots"].size(), 1u) << slots.dump();
  EXPECT_EQ(slots["slots"][0]["slot_id"], 3) << slots.dump();
  // Slot 3 is the only slot with a token, so the default listing has one entry and the full
  // listing has two.
  EXPECT_EQ(Body(c->Get("/api/slots?all=0"))["slots"].size(), 2u) << "'all' only has to be non-empty";
  EXPECT_EQ(Body(c->Get("/api/slots?all="))["slots"].size(), 1u);

  EXPECT_EQ(Body(c->Get("/api/diagnostics")), json({{"diagnostics", nullptr}}));

  {
    std::lock_guard lock(fake->mu);
    fake->slotsError = common::Error::New("pkcs11: 0x30: CKR_DEVICE_ERROR");
  }
  auto failed = c->Get("/api/slots");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(Body(failed), json({{"error", "pkcs11: 0x30: CKR_DEVICE_ERROR"}}));
}

// With no slots, token_connected is false; installing an approver turns can_confirm on. A selected
// certificate alone then makes the token count as connected and unlocked, with a fixed label in
// place of a slot's.
TEST_F(Endpoints, HealthWithoutTokenAndWithConfirmation) {
  {
    std::lock_guard lock(fake->mu);
    fake->slots.clear();
  }
  handler->SetApprover([](const ApprovalRequest&) { return true; });
  EXPECT_EQ(Body(c->Get("/api/health")), json({{"success", true},
                                               {"version", "1.9.0"},
                                               {"token_connected", false},
                                               {"token_label", ""},
                                               {"unlocked", false},
                                               {"can_confirm", true}}));
  {
    std::lock_guard lock(fake->mu);
    fake->selected = Certs().leaf;
  }
  auto j = Body(c->Get("/api/health"));
  EXPECT_EQ(j["token_connected"], true) << "a selected certificate means a token is there";
  EXPECT_EQ(j["token_label"], "conectat");
  EXPECT_EQ(j["unlocked"], true);
}

TEST_F(Endpoints, AboutPageEscapesWhatItShows) {
  {
    std::lock_guard lock(fake->mu);
    fake->slots[1].TokenLabel = "<script>alert(1)</script>";
  }
  // Over HTTP a hostile Host is refused before the page is made (421); the
  // page escapes it all the same, so it is handed to the endpoint directly.
  auto refused = c->Get("/about", {{"Host", "127.0.0.1:5184\"><b>"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 421);
  // Calling About directly with a crafted request skips the server's Host check, so what is tested
  // here is the page's own escaping.
  httplib::Request req;
  req.headers.emplace("Host", "127.0.0.1:5184\"><b>");
  httplib::Response r;
  handler->About(req, r);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.get_header_value("Content-Type"), "text/html; charset=utf-8");
  const std::string& page = r.body;
  EXPECT_NE(page.find("<title>Despre Tindral Zirivov</title>"), std::string::npos);
  EXPECT_NE(page.find("<svg"), std::string::npos) << "logo drawn inline";
  // Both the token label and the Host value come out HTML-escaped, with the double quote written
  // as &#34;, and no raw <script> tag may survive anywhere in the page.
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("127.0.0.1:5184&#34;&gt;&lt;b&gt;"), std::string::npos);
  EXPECT_NE(page.find("<td>1.9.0</td>"), std::string::npos);
  EXPECT_NE(page.find("href=\"https://app.tindral.ro\""), std::string::npos);

  {
    std::lock_guard lock(fake->mu);
    fake->slots.clear();
  }
  // Served over HTTP with no slots, the page shows the no-token text and the Host the client sent,
  // which is server.Host().
  const std::string served = c->Get("/about")->body;
  EXPECT_NE(served.find("<td>niciun token conectat</td>"), std::string::npos);
  EXPECT_NE(served.find("<td>" + server.Host() + "</td>"), std::string::npos) << "the address the page was asked by";
}

TEST_F(Endpoints, AuthenticateInputErrors) {
  struct Case {
    httplib::Params form;
    const char* error;
  };
  // Each case is refused with 400 before Authenticate runs: a missing or empty PIN, a missing
  // slot, or a slot ID that is negative, non-numeric, fractional, space-prefixed, too large for 64
  // bits or signed hex. authCalls must therefore stay at 0.
  const Case cases[] = {
      {{{"slot_id", "0"}}, "PIN is required"},
      {{{"pin", ""}, {"slot_id", "0"}}, "PIN is required"},
      {{{"pin", "123456"}}, "Slot ID is required"},
      {{{"pin", "123456"}, {"slot_id", "-1"}}, "Invalid slot ID"},
      {{{"pin", "123456"}, {"slot_id", "abc"}}, "Invalid slot ID"},
      {{{"pin", "123456"}, {"slot_id", "1.5"}}, "Invalid slot ID"},
      {{{"pin", "123456"}, {"slot_id", " 1"}}, "Invalid slot ID"},
      {{{"pin", "123456"}, {"slot_id", "99999999999999999999999999"}}, "Invalid slot ID"},
      {{{"pin", "123456"}, {"slot_id", "-0x10"}}, "Invalid slot ID"},
  };
  for (const auto& tc : cases) {
    auto r = c->Post("/api/authenticate", tc.form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << tc.error;
    EXPECT_EQ(Body(r), json({{"error", tc.error}}));
  }
  std::lock_guard lock(fake->mu);
  EXPECT_EQ(fake->authCalls, 0);
}

TEST_F(Endpoints, AuthenticatePassesSlotAndModule) {
  struct Case {
    const char* module;  // nullptr = absent
    int expected;
  };
  // The slot ID 9223372036854775807 must reach the fake unchanged. module_index is passed on only
  // when it is a non-negative number (2 or 0); an absent, negative or non-numeric value arrives as
  // -1.
  for (auto tc : {Case{nullptr, -1}, Case{"2", 2}, Case{"-3", -1}, Case{"x", -1}, Case{"0", 0}}) {
    httplib::Params form{{"pin", "123456"}, {"slot_id", "9223372036854775807"}};
    if (tc.module) form.emplace("module_index", tc.module);
    auto r = c->Post("/api/authenticate", form);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto j = Body(r);
    EXPECT_EQ(j["success"], true);
    EXPECT_EQ(j["message"], "Successfully authenticated with smart card");
    EXPECT_EQ(j["token"].get<std::string>().size(), 44u);
    std::lock_guard lock(fake->mu);
    EXPECT_EQ(fake->lastModule, tc.expected) << (tc.module ? tc.module : "absent");
    EXPECT_EQ(fake->lastSlot, 9223372036854775807ul);
  }
}

TEST_F(Endpoints, LoginFailuresAnswer401WithCodeAndHintWhenKnown) {
  struct Case {
    const char* name;
    common::Error err;
    json expected;
  };
  // Errors wrapped in context still expose their PKCS#11 return code. A known code gives its name
  // as code plus a hint; the vendor-defined value has no hint and its code holds the whole pkcs11
  // text; an error with no return code gets neither. All of them answer 401 with success false.
  const auto wrapped = common::Errorf("login: {}", common::W(pkcs11::ReturnCodeError(CKR_PIN_INCORRECT)));
  const Case cases[] = {
      {"wrong PIN", wrapped,
       {{"error", "login: pkcs11: 0xA0: CKR_PIN_INCORRECT"},
        {"code", "CKR_PIN_INCORRECT"},
        {"hint", "The PIN you entered is incorrect."},
        {"success", false}}},
      {"final try refused, no code",
       common::Error::New("ultima încercare de PIN: tokenul se blochează la următoarea greșeală"),
       {{"error", "ultima încercare de PIN: tokenul se blochează la următoarea greșeală"}, {"success", false}}},
      {"unknown driver code",
       common::Errorf("login: {}", common::W(pkcs11::ReturnCodeError(0x80000001UL))),
       {{"error", "login: pkcs11: 0x80000001: CKR_VENDOR_DEFINED"},
        {"code", "pkcs11: 0x80000001: CKR_VENDOR_DEFINED"},
        {"success", false}}},
  };
  for (const auto& tc : cases) {
    {
      std::lock_guard lock(fake->mu);
      fake->authError = tc.err;
    }
    auto r = c->Post("/api/authenticate", httplib::Params{{"pin", "000000"}, {"slot_id", "0"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << tc.name;
    EXPECT_EQ(Body(r), tc.expected) << tc.name;
  }
}

// Bytes that are not UTF-8 are passed to the token as they are instead of being refused with 400;
// they do not match the fake's PIN, so the answer is the wrong-PIN 401.
TEST_F(Endpoints, OddPINsReachTheTokenAsTheyAre) {
  const std::string nonUTF8 = std::string("\xff\xfe\x80", 3);
  auto r = c->Post("/api/authenticate", httplib::Params{{"pin", nonUTF8}, {"slot_id", "0"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(Body(r)["error"], "PIN greșit");
}

// Each login first logs the client out, so exactly one logout is counted before the second PIN is
// tried, and the first token then gets kNotActive. Changing the fake's PIN makes the third login
// fail, and that failure also ends the second session.
TEST_F(Endpoints, SecondLoginSupersedesTheFirst) {
  const std::string first = webtest::Login(*c);
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(c->Get("/api/certificates", webtest::Bearer(first))->status, 200);

  const std::string second = webtest::Login(*c);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  {
    std::lock_guard lock(fake->mu);
    EXPECT_EQ(fake->logoutCalls, 1) << "the client is logged out before the new PIN is tried";
  }
  auto stale = c->Get("/api/certificates", webtest::Bearer(first));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 401);
  EXPECT_EQ(Body(stale), json({{"error", kNotActive}}));
  EXPECT_EQ(c->Get("/api/certificates", webtest::Bearer(second))->status, 200);

  // A failed login still ends the session that was there.
  {
    std::lock_guard lock(fake->mu);
    fake->pin = "other";
  }
  EXPECT_EQ(c->Post("/api/authenticate", httplib::Params{{"pin", "123456"}, {"slot_id", "0"}})->status, 401);
  EXPECT_EQ(c->Get("/api/certificates", webtest::Bearer(second))->status, 401);
}

// Without a bearer token the listing answers kNotActive. Entries carry their position as index,
// subject and issuer as DN strings, and notBefore as "YYYY-MM-DD HH:MM:SS" with no zone.
TEST_F(Endpoints, ListCertificates) {
  EXPECT_EQ(Body(c->Get("/api/certificates")), json({{"error", kNotActive}}));
  const std::string token = webtest::Login(*c);
  auto r = c->Get("/api/certificates", webtest::Bearer(token));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  auto j = Body(r);
  EXPECT_EQ(j["success"], true);
  ASSERT_EQ(j["certificates"].size(), 2u);
  const auto& leaf = j["certificates"][0];
  EXPECT_EQ(leaf["index"], 0);
  EXPECT_EQ(leaf["label"], "Semnătură calificată");
  EXPECT_EQ(leaf["subject"], "CN=Ion Popescu,C=RO");
  EXPECT_EQ(leaf["issuer"], "CN=Chipkey Test Issuing CA,O=Chipkey Test,C=RO");
  EXPECT_TRUE(std::regex_match(leaf["notBefore"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << leaf["notBefore"];
  EXPECT_EQ(j["certificates"][1]["index"], 1);

  {
    std::lock_guard lock(fake->mu);
    fake->listCertsError = common::Error::New("pkcs11: 0xB3: CKR_SESSION_HANDLE_INVALID");
  }
  auto failed = c->Get("/api/certificates", webtest::Bearer(token));
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(Body(failed), json({{"error", "pkcs11: 0xB3: CKR_SESSION_HANDLE_INVALID"}}));
}

TEST_F(Endpoints, SelectCertificate) {
  EXPECT_EQ(c->Post("/api/certificates/select", httplib::Params{{"index", "0"}})->status, 401);
  const std::string token = webtest::Login(*c);
  {
    std::lock_guard lock(fake->mu);
    fake->certs.push_back(CertEntry(Certs().root, "root"));
    fake->certs.push_back(CertEntry(Certs().root, "fourth"));
  }
  struct Case {
    const char* index;
    int status;
    const char* error;
  };
  // Each of these index strings is refused with 400 and its own message; the error text tells a
  // missing index apart from a malformed one.
  for (auto tc : {Case{"", 400, "Certificate index is required"}, Case{"3", 400, "Invalid certificate index"},
                  Case{"01", 400, "Invalid certificate index"}, Case{"-1", 400, "Invalid certificate index"},
                  Case{"1e0", 400, "Invalid certificate index"},
                  Case{"99999999999999999999", 400, "Invalid certificate index"}}) {
    auto r = c->Post("/api/certificates/select", webtest::Bearer(token), httplib::Params{{"index", tc.index}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status) << tc.index;
    EXPECT_EQ(Body(r), json({{"error", tc.error}})) << tc.index;
  }
  {
    std::lock_guard lock(fake->mu);
    fake->certs.resize(2);
  }
  // Once the list is cut back to two entries, index 2 is well formed but past the end, and gets
  // the out-of-range message.
  auto out = c->Post("/api/certificates/select", webtest::Bearer(token), httplib::Params{{"index", "2"}});
  EXPECT_EQ(out->status, 400);
  EXPECT_EQ(Body(out), json({{"error", "Certificate index out of range"}}));

  auto ok = c->Post("/api/certificates/select", webtest::Bearer(token), httplib::Params{{"index", "0"}});
  ASSERT_EQ(ok->status, 200);
  EXPECT_EQ(Body(ok), json({{"success", true},
                            {"message", "Certificate selected successfully"},
                            {"label", "Semnătură calificată"}}));
  // A selection is recorded in the API session under its label and also on the client through
  // SelectCertificate, which the fake records in selected.
  auto session = handler->sessions().Get(token);
  ASSERT_TRUE(session && session->SelectedCert);
  EXPECT_EQ(session->SelectedCert->Label, "Semnătură calificată");
  std::lock_guard lock(fake->mu);
  EXPECT_EQ(fake->selected, Certs().leaf);
}

// Every signing attempt, whether it succeeds or fails, publishes one event on the bus; the test
// reads them in order from the subscription, waiting at most 5 s for each.
TEST_F(Endpoints, SignDataPublishesEveryAttempt) {
  auto bus = events::NewBus();
  auto sub = bus->Subscribe(8);
  handler->SetEventBus(bus);
  EXPECT_EQ(c->Post("/api/sign", httplib::Params{{"data", "x"}})->status, 401);

  const std::string token = webtest::Login(*c);
  ASSERT_EQ(c->Post("/api/certificates/select", webtest::Bearer(token), httplib::Params{{"index", "0"}})->status,
            200);
  auto empty = c->Post("/api/sign", webtest::Bearer(token), httplib::Params{{"data", ""}});
  EXPECT_EQ(empty->status, 400);
  EXPECT_EQ(Body(empty), json({{"error", "Data to sign is required"}}));

  // Longer than the server's own limit for URL-encoded bodies, with bytes
  // that need escaping.
  std::string data(20000, 'a');
  // The signature is verified with the leaf certificate over exactly these bytes, so any change in
  // how &, =, +, %, the UTF-8 bytes or the newline are decoded would make Verifies fail.
  data += "&=+%\xc8\x99\n";
  auto r = c->Post("/api/sign", webtest::Bearer(token), httplib::Params{{"data", data}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto j = Body(r);
  EXPECT_EQ(j["success"], true);
  std::string sig;
  ASSERT_TRUE(common::Base64Decode(j["signature"].get<std::string>(), sig));
  EXPECT_TRUE(webtest::Verifies(Certs().leaf, data, sig));

  auto ev = sub->Receive(std::chrono::seconds(5));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Kind, "data");
  // Raw-data events name the document by its size, for example "<3 bytes>" for "abc", and the
  // signer is taken from the certificate's common name.
  EXPECT_EQ(ev->Document, "<" + std::to_string(data.size()) + " bytes>");
  EXPECT_EQ(ev->Signer, "Ion Popescu");
  EXPECT_TRUE(ev->Success);

  {
    std::lock_guard lock(fake->mu);
    fake->signError = common::Errorf("sign: {}", common::W(pkcs11::ReturnCodeError(CKR_DEVICE_REMOVED)));
  }
  // Posted as a raw form body. The wrapped CKR_DEVICE_REMOVED gives 500 with code and hint, and
  // its event carries Success false and the full error text.
  auto failed = c->Post("/api/sign", webtest::Bearer(token), "data=abc", "application/x-www-form-urlencoded");
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(Body(failed), json({{"error", "sign: pkcs11: 0x32: CKR_DEVICE_REMOVED"},
                                {"code", "CKR_DEVICE_REMOVED"},
                                {"hint", "The smart card was disconnected during the operation. Reconnect the "
                                         "token and re-authenticate."}}));
  ev = sub->Receive(std::chrono::seconds(5));
  ASSERT_TRUE(ev);
  EXPECT_FALSE(ev->Success);
  EXPECT_EQ(ev->Document, "<3 bytes>");
  EXPECT_EQ(ev->Error, "sign: pkcs11: 0x32: CKR_DEVICE_REMOVED");
}

// Whatever the token's trouble (a PIN it wants again, a locked PIN, the token
// pulled out, a device error), an operation that fails on it answers 500 with
// the error's text; /api/sign adds the code and hint. Only the API session
// decides 401.
TEST_F(Endpoints, TokenFailuresAnswer500) {
  const std::string token = webtest::Login(*c);
  // The errors include wrapped return codes, sentinel errors with and without a code, and a bare
  // code; each one is injected into each target's error field in turn.
  const common::Error errs[] = {
      common::Errorf("failed to sign: {}", common::W(pkcs11::ReturnCodeError(CKR_USER_NOT_LOGGED_IN))),
      common::Errorf("re-autentificarea a eșuat: {}: {}", common::W(pkcs11::ErrPINIncorrect),
                     common::W(pkcs11::ReturnCodeError(CKR_PIN_INCORRECT))),
      common::Errorf("{}: tokenul este blocat", common::W(pkcs11::ErrPINLocked)),
      common::Errorf("failed to sign: {}", common::W(pkcs11::ReturnCodeError(CKR_DEVICE_REMOVED))),
      pkcs11::ReturnCodeError(CKR_DEVICE_ERROR),
  };
  struct Target {
    const char* what;
    // A pointer to the FakeClient member that should fail, so one loop can inject an error into
    // any of the fake's error fields.
    std::optional<common::Error> webtest::FakeClient::*error;
    std::function<httplib::Result()> call;
    bool codes;
  };
  const Target targets[] = {
      {"sign", &webtest::FakeClient::signError,
       [&] { return c->Post("/api/sign", webtest::Bearer(token), httplib::Params{{"data", "x"}}); }, true},
      {"certificates", &webtest::FakeClient::listCertsError,
       [&] { return c->Get("/api/certificates", webtest::Bearer(token)); }, false},
      {"select: listing", &webtest::FakeClient::listCertsError,
       [&] { return c->Post("/api/certificates/select", webtest::Bearer(token), httplib::Params{{"index", "0"}}); },
       false},
      {"select: choosing", &webtest::FakeClient::selectError,
       [&] { return c->Post("/api/certificates/select", webtest::Bearer(token), httplib::Params{{"index", "0"}}); },
       false},
      {"slots", &webtest::FakeClient::slotsError, [&] { return c->Get("/api/slots"); }, false},
  };
  for (const auto& t : targets) {
    for (const auto& err : errs) {
      {
        std::lock_guard lock(fake->mu);
        (*fake).*t.error = err;
      }
      auto r = t.call();
      ASSERT_TRUE(r) << t.what;
      EXPECT_EQ(r->status, 500) << t.what << ": " << err.text();
      auto j = Body(r);
      EXPECT_EQ(j.value("error", ""), err.text()) << t.what;
      // code may appear only on /api/sign, and only when ReturnCodeOf finds a return code
      // somewhere in the error chain.
      EXPECT_EQ(j.contains("code"), t.codes && pkcs11::ReturnCodeOf(err).has_value()) << t.what << ": " << j.dump();
    }
    // Clearing the field before the next target matters: listCertsError is shared by two targets,
    // and "select: choosing" needs the listing to succeed before selectError can be reached.
    std::lock_guard lock(fake->mu);
    (*fake).*t.error = std::nullopt;
  }
}

// A multipart field named data is accepted like a form field; lastSigned shows the exact bytes
// handed to SignData.
TEST_F(Endpoints, SignDataFromAMultipartForm) {
  const std::string token = webtest::Login(*c);
  httplib::MultipartFormDataItems items{{"data", "multipart payload", "", ""}};
  auto r = c->Post("/api/sign", webtest::Bearer(token), items);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  std::lock_guard lock(fake->mu);
  EXPECT_EQ(fake->lastSigned, "multipart payload");
}

// Logging out without a token, or with a superseded one, answers 200 "Logged out" and leaves the
// active session alone. A Logout error on the client gives 500 with a fixed message and keeps the
// session, since the retry then succeeds and only after that is the token refused.
TEST_F(Endpoints, Logout) {
  auto none = c->Post("/api/logout", "", "text/plain");
  EXPECT_EQ(Body(none), json({{"success", true}, {"message", "Logged out"}}));

  const std::string first = webtest::Login(*c);
  const std::string second = webtest::Login(*c);
  auto stale = c->Post("/api/logout", webtest::Bearer(first), "", "text/plain");
  EXPECT_EQ(stale->status, 200);
  EXPECT_EQ(Body(stale), json({{"success", true}, {"message", "Logged out"}}));
  EXPECT_EQ(c->Get("/api/certificates", webtest::Bearer(second))->status, 200) << "the active session is untouched";

  {
    std::lock_guard lock(fake->mu);
    fake->logoutError = common::Error::New("pkcs11: 0x5: CKR_GENERAL_ERROR");
  }
  auto failed = c->Post("/api/logout", webtest::Bearer(second), "", "text/plain");
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(Body(failed), json({{"error", "Failed to logout from smart card"}}));
  {
    std::lock_guard lock(fake->mu);
    fake->logoutError.reset();
  }
  auto ok = c->Post("/api/logout", webtest::Bearer(second), "", "text/plain");
  EXPECT_EQ(Body(ok), json({{"success", true}, {"message", "Logged out successfully"}}));
  EXPECT_EQ(c->Get("/api/certificates", webtest::Bearer(second))->status, 401);
}

// The store takes an idle limit and a clock, and the clock reads an atomic that the test moves
// forward. After 59 minutes a signature still works; two more minutes put the last update 61
// minutes back, so the session has expired even though it was just used to sign.
TEST(EndpointsIdle, SessionExpiresAfterAnHourWithoutUpdates) {
  auto now = std::make_shared<std::atomic<std::chrono::system_clock::time_point>>(std::chrono::system_clock::now());
  auto store = std::make_shared<SessionStore>(std::chrono::hours(1), [now] { return now->load(); });
  auto fake = std::make_shared<webtest::FakeClient>();
  fake->certs = {CertEntry(Certs().leaf, "leaf")};
  fake->signer = Certs().leafSigner;
  webtest::ApiServer server(NewChipkeyHandlerWithClient(fake, store));
  auto c = server.Client();
  const std::string token = webtest::Login(*c);
  ASSERT_EQ(c->Post("/api/certificates/select", webtest::Bearer(token), httplib::Params{{"index", "0"}})->status,
            200);
  now->store(now->load() + std::chrono::minutes(59));
  // Signing does not refresh the session.
  EXPECT_EQ(c->Post("/api/sign", webtest::Bearer(token), httplib::Params{{"data", "x"}})->status, 200);
  now->store(now->load() + std::chrono::minutes(2));
  auto r = c->Post("/api/sign", webtest::Bearer(token), httplib::Params{{"data", "x"}});
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(Body(r), json({{"error", kNotActive}}));
}

}  // namespace
}  // namespace web
