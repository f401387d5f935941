// POST /api/sign-pdf over real HTTP against a SoftHSM2 token: the signed
// download passes pdfsig, mutool, qpdf and openssl cms, carries the chain's
// revocation data, and a timestamp when an authority is named.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/log.h"
#include "signcheck/signcheck.h"
#include "token_setup.h"
#include "testpki/testpki.h"

namespace signpdftest {
namespace {

using nlohmann::json;

// Both constants are looked for as text in openssl's printout of the signature's CMS, as produced
// by PrintCMS.
constexpr const char* kTimestampAttr = "id-smime-aa-timeStampToken";
constexpr const char* kRevocationAttr = "1.2.840.113583.1.1.8";

// Builds a multipart form: the PDF goes in as the file field "pdf" under the given file name, and
// each extra pair becomes a plain field with an empty file name and content type.
httplib::MultipartFormDataItems Form(const std::string& pdf, const std::string& name,
                                     const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  httplib::MultipartFormDataItems items{{"pdf", pdf, name, "application/pdf"}};
  for (const auto& [k, v] : fields) items.push_back({k, v, "", ""});
  return items;
}

using testsupport::ScopedEnv;

// The TokenSetup is built once and shared by every test in the suite, while each test gets a new
// handler and in-process API, so no session or certificate selection carries over between tests.
class SignPDFOnToken : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setup = new TokenSetup(); }
  static void TearDownTestSuite() {
    delete setup;
    setup = nullptr;
  }
  void SetUp() override {
    auto h = web::NewChipkeyHandler({testsupport::SoftHsmToken::ModulePath()});
    ASSERT_TRUE(h) << h.error().text();
    handler = *h;
    api = std::make_unique<InProcessAPI>(handler);
    c = api->Client();
  }
  // The API is dropped before the handler's client is closed; the result of Close is ignored.
  void TearDown() override {
    api.reset();
    if (handler) (void)handler->client().Close();
  }

  static TokenSetup* setup;
  std::shared_ptr<web::ChipkeyHandler> handler;
  std::unique_ptr<InProcessAPI> api;
  std::unique_ptr<httplib::Client> c;
};

TokenSetup* SignPDFOnToken::setup = nullptr;

TEST_F(SignPDFOnToken, SignedDownloadPassesEveryValidator) {
  // With CHIPKEY_TSA_URL empty and no tsa_url field, no timestamp is requested, which the final
  // CMS check confirms.
  ScopedEnv noTSA("CHIPKEY_TSA_URL", "");
  common::log::Capture log;
  const std::string input = testpdfs::Make({.pageTree = {2}});
  const std::string token = LoginAndSelect(*c);
  ASSERT_FALSE(token.empty());
  // The OCSP hit count is taken just before signing, so the later comparison counts only the
  // requests made by this signing.
  const int ocspBefore = setup->services.Hits("/ocsp");
  auto r = c->Post("/api/sign-pdf", Bearer(token), Form(input, "raport.pdf"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Disposition"), R"(attachment; filename="signed_raport.pdf")");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/pdf");
  EXPECT_EQ(setup->check.All(input, r->body), "");

  auto w = signcheck::FindWidget(r->body);
  EXPECT_EQ(w.page, 1);
  // The default widget sits on page 1 at 350,50 to 560,120, which is 210 wide and 70 high; with no
  // timestamp the signature dictionary carries its own /M date.
  EXPECT_EQ(w.rect, (std::vector<double>{350, 50, 560, 120}));
  EXPECT_TRUE(w.hasM);

  // The chain came from the token, and the signer's OCSP answer and CRL were
  // fetched and signed along.
  EXPECT_TRUE(log.Contains("[SignPDF] pades upgrades: chain_len=3 tsa=\"\"")) << log.Text();
  EXPECT_GT(setup->services.Hits("/ocsp"), ocspBefore);
  EXPECT_TRUE(log.Contains("[revocation] OCSP embedded for cn=\"Ion Popescu\"")) << log.Text();
  EXPECT_TRUE(log.Contains("[revocation] CRL embedded for cn=\"Ion Popescu\"")) << log.Text();
  const std::string cms = signcheck::PrintCMS(r->body);
  EXPECT_NE(cms.find(kRevocationAttr), std::string::npos);
  EXPECT_EQ(cms.find(kTimestampAttr), std::string::npos) << "no authority, no timestamp";
}

TEST_F(SignPDFOnToken, ScaleSizesTheRectangleOnTheToken) {
  const std::string input = testpdfs::Make({.pageTree = {1}});
  const std::string token = LoginAndSelect(*c);
  auto r = c->Post("/api/sign-pdf", Bearer(token),
                   Form(input, "s.pdf", {{"scale", "1.5"}, {"llx", "100"}, {"lly", "100"}, {"reason", "Avizat"}}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(setup->check.All(input, r->body), "");
  auto w = signcheck::FindWidget(r->body);
  // Scale 1.5 turns the default 210x70 box into 315x105, so from a lower-left corner of 100,100
  // the upper-right corner is 415,205.
  EXPECT_EQ(w.rect, (std::vector<double>{100, 100, 415, 205}));
  EXPECT_EQ(w.reason, "Avizat");
}

TEST_F(SignPDFOnToken, TimestampFromTheFormOrTheEnvironment) {
  struct Case {
    const char* what;
    std::optional<std::string> field;  // "tsa_url", when sent
    std::string env;
    bool stamped;
  };
  // The tsa_url field is sent only when the optional value is set, so a case can leave the field
  // out entirely or send it empty.
  const Case cases[] = {
      {"from the form", setup->TSAURL(), "", true},
      {"from CHIPKEY_TSA_URL", std::nullopt, setup->TSAURL(), true},
      {"the form wins over the environment", setup->TSAURL(), setup->services.URL("/no-such-authority"), true},
      {"an empty field turns the environment's authority off", "", setup->TSAURL(), false},
  };
  const std::string input = testpdfs::Make({.pageTree = {1}});
  const std::string token = LoginAndSelect(*c);
  for (const auto& tc : cases) {
    ScopedEnv env("CHIPKEY_TSA_URL", tc.env);
    const int before = setup->services.Hits("/tsa");
    std::vector<std::pair<std::string, std::string>> fields;
    if (tc.field) fields.push_back({"tsa_url", *tc.field});
    auto r = c->Post("/api/sign-pdf", Bearer(token), Form(input, "ts.pdf", fields));
    ASSERT_TRUE(r) << tc.what;
    ASSERT_EQ(r->status, 200) << tc.what << ": " << r->body;
    EXPECT_EQ(setup->services.Hits("/tsa"), before + (tc.stamped ? 1 : 0)) << tc.what;
    EXPECT_EQ(setup->check.All(input, r->body), "") << tc.what;
    EXPECT_EQ(signcheck::PrintCMS(r->body).find(kTimestampAttr) != std::string::npos, tc.stamped) << tc.what;
    // The widget's /M date is expected exactly when no timestamp was taken, so it and the
    // timestamp attribute are never present together.
    EXPECT_EQ(signcheck::FindWidget(r->body).hasM, !tc.stamped) << tc.what;
  }
}

TEST_F(SignPDFOnToken, ErrorAnswers) {
  ScopedEnv noTSA("CHIPKEY_TSA_URL", "");
  setup->services.Set("/tsa-down", 503, "maintenance");
  const std::string pdf = testpdfs::Make({.pageTree = {1}});
  struct Case {
    const char* what;
    bool session;
    httplib::MultipartFormDataItems form;
    int status;
    std::string error;
    bool prefix;
  };
  // A prefix case requires the error text to start with the expected words and to go on past them
  // with a reason.
  const Case cases[] = {
      {"no session", false, Form(pdf, "a.pdf"), 401,
       "Session is not active - it may have been superseded by another login. Please authenticate again.", false},
      {"no pdf field", true, {{"reason", "x", "", ""}}, 400, "PDF file is required (form field: pdf)", false},
      {"an invalid PDF", true, Form("%PDF-1.7\nnot really\n", "b.pdf"), 400, "Invalid PDF file: ", true},
      {"a failing timestamp authority", true, Form(pdf, "c.pdf", {{"tsa_url", setup->services.URL("/tsa-down")}}),
       500, "Failed to sign PDF: ", true},
  };
  const std::string token = LoginAndSelect(*c);
  for (const auto& tc : cases) {
    // The no-session case sends the bearer token "stale", which names no session.
    auto r = c->Post("/api/sign-pdf", Bearer(tc.session ? token : "stale"), tc.form);
    ASSERT_TRUE(r) << tc.what;
    EXPECT_EQ(r->status, tc.status) << tc.what << ": " << r->body;
    const std::string text = json::parse(r->body).value("error", "");
    if (tc.prefix) {
      EXPECT_TRUE(text.starts_with(tc.error) && text.size() > tc.error.size()) << tc.what << ": " << text;
    } else {
      EXPECT_EQ(text, tc.error) << tc.what;
    }
  }

  // Logged in, but no certificate chosen yet: a new agent, so nothing is
  // left selected from the logins above.
  api.reset();
  (void)handler->client().Close();
  auto h = web::NewChipkeyHandler({testsupport::SoftHsmToken::ModulePath()});
  ASSERT_TRUE(h);
  handler = *h;
  api = std::make_unique<InProcessAPI>(handler);
  c = api->Client();
  // The new agent logs in on the first slot but never selects a certificate, so signing must be
  // refused with 400.
  auto slots = json::parse(c->Get("/api/slots")->body)["slots"];
  auto auth = c->Post("/api/authenticate",
                      httplib::Params{{"pin", kPIN},
                                      {"slot_id", std::to_string(slots[0]["slot_id"].get<unsigned long>())},
                                      {"module_index", "0"}});
  ASSERT_EQ(auth->status, 200) << auth->body;
  std::string fresh = json::parse(auth->body)["token"];
  auto r = c->Post("/api/sign-pdf", Bearer(fresh), Form(pdf, "d.pdf"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(json::parse(r->body)["error"], "No certificate selected - please select a certificate first");
}

}  // namespace
}  // namespace signpdftest
