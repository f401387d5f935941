// On-screen confirmation and pairing, through the callbacks the tray
// program installs.
#include <gtest/gtest.h>

#include "api_fixture.h"

namespace web {
namespace {

using nlohmann::json;
using webtest::Body;

// Fixture with a fake token client behind a real handler served on loopback. Members are
// initialized in declaration order, so the fake exists before the handler is built from it, and
// the server is listening before Client() asks it for its port.
class Confirmation : public ::testing::Test {
 protected:
  // Giving the fake a selected certificate and its signer makes the token look unlocked; tests
  // that need a locked token clear selected afterward under the fake's mutex.
  void SetUp() override {
    fake->selected = webtest::Certs().leaf;
    fake->signer = webtest::Certs().leafSigner;
  }
  // Approve always sends an Origin, by default one from the allowed domain, so the origin check
  // lets the request through.
  httplib::Result Approve(const std::string& body, const std::string& origin = "https://app.tindral.ro") {
    return c->Post("/api/approve", {{"Origin", origin}}, body, "application/json");
  }
  httplib::Result Enroll(const std::string& body, const std::string& origin = "https://app.tindral.ro") {
    httplib::Headers h;
    // An empty origin leaves the Origin header out entirely, which is how the 403 case for an
    // enrollment not started from the allowed site is built.
    if (!origin.empty()) h.emplace("Origin", origin);
    return c->Post("/api/enroll", h, body, "application/json");
  }

  std::shared_ptr<webtest::FakeClient> fake = std::make_shared<webtest::FakeClient>();
  std::shared_ptr<ChipkeyHandler> handler = NewChipkeyHandlerWithClient(fake);
  webtest::ApiServer server{handler};
  std::unique_ptr<httplib::Client> c = server.Client();
};

// No approver or enroller has been installed, so each endpoint answers 501 with its own message
// rather than asking anyone.
TEST_F(Confirmation, WithoutCallbacksBothAnswer501) {
  auto a = Approve(R"({"documents":["a.pdf"]})");
  EXPECT_EQ(a->status, 501);
  EXPECT_EQ(Body(a), json({{"error", "acest agent nu poate cere confirmarea pe ecran; folosește PIN-ul"}}));
  auto e = Enroll(R"({"code":"ABCD1234"})");
  EXPECT_EQ(e->status, 501);
  EXPECT_EQ(Body(e), json({{"error", "actualizează agentul Tindral Zirivov pentru conectarea automată"}}));
}

// The approver runs on the server thread, so it records each request under its own mutex while the
// test thread reads asked afterward.
TEST_F(Confirmation, GrantCoversTheKeptDocuments) {
  std::vector<ApprovalRequest> asked;
  std::mutex mu;
  handler->SetApprover([&](const ApprovalRequest& r) {
    std::lock_guard lock(mu);
    asked.push_back(r);
    return true;
  });
  // The blank entries "  " and "" are dropped and the reason is trimmed, so exactly one document
  // is kept and the approver sees "contract"; the answer's documents count and the session's
  // Remaining both follow the kept count of 1, not the three sent.
  auto r = Approve(R"({"documents":["  ","a.pdf",""],"reason":"  contract  "})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto j = Body(r);
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(j["documents"], 1);
  // granted_at must be a timestamp of the form YYYY-MM-DDTHH:MM:SS followed by either Z or a
  // numeric offset such as +03:00.
  EXPECT_TRUE(std::regex_match(j["granted_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << j["granted_at"];
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Documents, std::vector<std::string>{"a.pdf"});
  EXPECT_EQ(asked[0].Reason, "contract");
  EXPECT_EQ(asked[0].Origin, "https://app.tindral.ro");

  const std::string first = j["token"];
  auto session = handler->sessions().Get(first);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Remaining, 1);
  EXPECT_EQ(c->Get("/api/certificates", webtest::Bearer(first))->status, 200);

  // A second grant replaces the first session, so the first token now gets 401, while the fake's
  // logout counter stays at zero.
  auto second = Approve(R"({"documents":["b.pdf","c.pdf"]})");
  ASSERT_EQ(second->status, 200);
  EXPECT_EQ(c->Get("/api/certificates", webtest::Bearer(first))->status, 401) << "superseded";
  std::lock_guard lock(fake->mu);
  EXPECT_EQ(fake->logoutCalls, 0) << "a confirmation does not log the token out";
}

// Each malformed or oversized body is refused before the approver is called. Only the 200-document
// body reaches it, and because confirm is false it is refused with 403, so calls ends at exactly
// 1.
TEST_F(Confirmation, RefusalsAndLimits) {
  std::atomic<int> calls{0};
  std::atomic<bool> confirm{false};
  handler->SetApprover([&](const ApprovalRequest&) {
    ++calls;
    return confirm.load();
  });
  struct Case {
    std::string body;
    int status;
    json expected;
  };
  // docs(n) builds a body with n distinct names d0.pdf, d1.pdf and so on; 201 is refused as too
  // many, while 200 is accepted and passed on.
  auto docs = [](int n) {
    json d = json::array();
    for (int i = 0; i < n; ++i) d.push_back("d" + std::to_string(i) + ".pdf");
    return json({{"documents", d}}).dump();
  };
  const Case cases[] = {
      {"", 400, {{"error", "lipsesc documentele de aprobat"}}},
      {"{not json", 400, {{"error", "lipsesc documentele de aprobat"}}},
      {R"({"documents":"a.pdf"})", 400, {{"error", "lipsesc documentele de aprobat"}}},
      {R"({"documents":[" ",""]})", 400, {{"error", "lipsesc documentele de aprobat"}}},
      {docs(201), 400, {{"error", "prea multe documente într-o singură confirmare"}}},
      {docs(200), 403, {{"error", "semnarea a fost refuzată pe calculator"}}},
  };
  for (const auto& tc : cases) {
    auto r = Approve(tc.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status) << tc.body.substr(0, 40);
    EXPECT_EQ(Body(r), tc.expected) << tc.body.substr(0, 40);
  }
  EXPECT_EQ(calls.load(), 1) << "only the 200-document request reached the user";

  {
    std::lock_guard lock(fake->mu);
    // Clearing the selected certificate makes the token look locked; the 409 answer carries
    // locked: true, and the approver is not asked again, so calls stays at 1.
    fake->selected = common::Certificate();
  }
  auto locked = Approve(R"({"documents":["a.pdf"]})");
  EXPECT_EQ(locked->status, 409);
  EXPECT_EQ(Body(locked), json({{"error", "tokenul nu e deblocat pe acest calculator"}, {"locked", true}}));
  EXPECT_EQ(calls.load(), 1);
}

// Here the approver itself changes what the token shows while the user is deciding. Both cases
// expect 409 and no session, so the handler must look at the token again after the confirmation
// and compare it with what it saw before asking.
TEST_F(Confirmation, TokenChangedWhileTheUserDecided) {
  struct Case {
    const char* name;
    common::Certificate after;  // what the token shows once the user confirmed
    std::string error;
  };
  const Case cases[] = {
      {"token locked", common::Certificate(), "tokenul nu mai e disponibil"},
      {"another certificate", webtest::Certs().intermediate,
       "tokenul s-a schimbat în timpul confirmării; cere din nou confirmarea"},
  };
  for (const auto& tc : cases) {
    {
      std::lock_guard lock(fake->mu);
      // This is reset to the leaf before each case because the previous case's approver left a
      // different certificate selected.
      fake->selected = webtest::Certs().leaf;
    }
    // Installing a new approver on each pass replaces the previous one, so only tc.after of the
    // current case is applied.
    handler->SetApprover([&](const ApprovalRequest&) {
      std::lock_guard lock(fake->mu);
      fake->selected = tc.after;
      return true;
    });
    auto r = Approve(R"({"documents":["a.pdf"]})");
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, 409) << tc.name;
    EXPECT_EQ(Body(r), json({{"error", tc.error}, {"locked", true}})) << tc.name;
    EXPECT_EQ(handler->sessions().Size(), 0u) << tc.name << ": no session was created";
  }
}

// A session obtained by on-screen confirmation may sign only PDFs: posting raw data to /api/sign
// gets 403, and SignData is never called on the fake.
TEST_F(Confirmation, AGrantSignsNoRawData) {
  handler->SetApprover([](const ApprovalRequest&) { return true; });
  auto r = Approve(R"({"documents":["a.pdf"]})");
  ASSERT_EQ(r->status, 200) << r->body;
  auto sig = c->Post("/api/sign", webtest::Bearer(Body(r)["token"]), httplib::Params{{"data", "abc"}});
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->status, 403);
  EXPECT_EQ(Body(sig), json({{"error", "confirmarea de pe ecran permite doar semnarea documentelor PDF; pentru "
                                       "alte date folosește PIN-ul"}}));
  std::lock_guard lock(fake->mu);
  EXPECT_EQ(fake->signCalls, 0);
}

TEST_F(Confirmation, PairingCodes) {
  std::vector<std::pair<std::string, std::string>> calls;
  std::mutex mu;
  handler->SetEnroller([&](const std::string& code, const std::string& origin) -> common::Status {
    std::lock_guard lock(mu);
    calls.emplace_back(code, origin);
    // Cancellation is returned wrapped in context. The expected 409 answer shows that the handler
    // finds ErrEnrollmentCancelled inside the wrap and still answers with the full wrapped text;
    // any other failure maps to 502 with its text.
    if (code == "CANCE1ED") return common::Fail(common::Errorf("dialog: {}", common::W(ErrEnrollmentCancelled)));
    if (code == "BR0KER00") return common::Fail("brokerul nu răspunde");
    return common::Ok();
  });
  struct Case {
    std::string body;
    std::string origin;
    int status;
    json expected;
  };
  const json ok = {{"success", true}, {"message", "Agentul a fost conectat la acest cont Tindral"}};
  const json invalid = {{"error", "codul de conectare nu este valid"}};
  // Codes are trimmed and upper-cased: "  abcd1234 " reaches the enroller as ABCD1234 and
  // "cance1ed" as CANCE1ED. A hyphen, a length other than 8, or the letters I, L, O or U make a
  // code invalid, while a non-string code or broken JSON gets the separate invalid-request
  // message.
  const Case cases[] = {
      {R"({"code":"  abcd1234 "})", "https://app.tindral.ro", 200, ok},
      {R"({"code":"ABCD1234"})", "", 403, {{"error", "conectarea automată trebuie pornită din Tindral"}}},
      {"{broken", "https://app.tindral.ro", 400, {{"error", "cerere de conectare invalidă"}}},
      {R"({"code":12345678})", "https://app.tindral.ro", 400, {{"error", "cerere de conectare invalidă"}}},
      {R"({"code":"ABCD-123"})", "https://app.tindral.ro", 400, invalid},
      {R"({"code":"ABCD123"})", "https://app.tindral.ro", 400, invalid},
      {R"({"code":"ABCD12345"})", "https://app.tindral.ro", 400, invalid},
      {R"({"code":"ABCDIL00"})", "https://app.tindral.ro", 400, invalid},
      {R"({"code":"ABCDOU00"})", "https://app.tindral.ro", 400, invalid},
      {R"({"code":"cance1ed"})", "https://app.tindral.ro", 409,
       {{"error", "dialog: împerecherea a fost anulată pe calculator"}}},
      {R"({"code":"BR0KER00"})", "https://app.tindral.ro", 502, {{"error", "brokerul nu răspunde"}}},
  };
  for (const auto& tc : cases) {
    auto r = Enroll(tc.body, tc.origin);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status) << tc.body << " " << tc.origin;
    EXPECT_EQ(Body(r), tc.expected) << tc.body;
  }
  // Only three well-formed codes from an allowed origin reach the enroller: the accepted one, the
  // cancelled one and the broker failure.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], std::make_pair(std::string("ABCD1234"), std::string("https://app.tindral.ro")));
}

}  // namespace
}  // namespace web
