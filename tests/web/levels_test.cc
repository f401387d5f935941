// Baseline levels over the local API: the "level" and "allow_lower" fields
// of /api/sign-pdf, /api/extend-pdf, and the headers and answers that
// report the level the written file reaches, against a real timestamp
// authority and real revocation sources on loopback.
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "ocsp_tsa/ocsp_tsa.h"
#include "pdfs/pdfs.h"
#include "pdfsign/sign/pdfa.h"
#include "signcheck/signcheck.h"
#include "testpki/testpki.h"
#include "web/long_term.h"

namespace web {
namespace {

using nlohmann::json;
using webtest::Body;

class LTClient : public webtest::FakeClient {
 public:
  std::vector<common::Certificate> chain;
  std::vector<common::Certificate> GetCertificateChain() override { return chain; }
};

// Builds the upload: the PDF as the file part named pdf, then each field as a text part with no
// filename or content type.
httplib::MultipartFormDataItems Form(const std::string& pdf, const std::vector<std::pair<std::string, std::string>>& fields) {
  httplib::MultipartFormDataItems items{{"pdf", pdf, "raport.pdf", "application/pdf"}};
  for (const auto& [k, v] : fields) items.push_back({k, v, "", ""});
  return items;
}

class LevelsAPI : public ::testing::Test {
 protected:
  // The fake token signs with the test PKI's leaf key and offers its chain. Every test starts from
  // one logged-in session, whose token Post sends as a bearer.
  void SetUp() override {
    fake->selected = pki.leaf.cert;
    fake->signer = pki.leaf.Signer();
    fake->chain = pki.Chain();
    token = webtest::Login(*c);
  }
  httplib::Result Post(const char* path, const std::vector<std::pair<std::string, std::string>>& fields,
                       const std::string& pdf = testpdfs::Make()) {
    return c->Post(path, webtest::Bearer(token), Form(pdf, fields));
  }

  // Unsets CHIPKEY_TSA_URL for the fixture's lifetime, so tsa_url is the only source of a
  // timestamp authority and the missing-authority cases are refused.
  testsupport::ScopedEnv noDefault{"CHIPKEY_TSA_URL", nullptr};
  ocsp_tsa::LongTermPKI pki{1024};
  signcheck::Validators check{pki.root.certPEM};
  // Members are built in declaration order: the fake exists before the handler that uses it, and
  // the server before its client.
  std::shared_ptr<LTClient> fake = std::make_shared<LTClient>();
  std::shared_ptr<ChipkeyHandler> handler = NewChipkeyHandlerWithClient(fake);
  webtest::ApiServer server{handler};
  std::unique_ptr<httplib::Client> c = server.Client();
  std::string token;
};

TEST_F(LevelsAPI, EachLevelIsReachedAndReported) {
  struct Case {
    const char* level;
    int timestamps;
  };
  // Only B-LTA adds a document timestamp, so the last count passed to check.Every is 1 for it and
  // 0 for the others. Each level must appear in X-Signature-Level with no warning.
  for (const Case& lc : {Case{"B-B", 0}, Case{"B-T", 0}, Case{"B-LT", 0}, Case{"B-LTA", 1}}) {
    SCOPED_TRACE(lc.level);
    auto r = Post("/api/sign-pdf", {{"level", lc.level}, {"tsa_url", pki.TSAURL()}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->get_header_value("X-Signature-Level"), lc.level);
    EXPECT_FALSE(r->has_header("X-Signature-Warning"));
    EXPECT_EQ(check.Every(r->body, 1, lc.timestamps), "");
  }
}

TEST_F(LevelsAPI, WithoutALevelTheAnswerIsTheLegacyOne) {
  auto r = Post("/api/sign-pdf", {});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_FALSE(r->has_header("X-Signature-Level"));
  // Without a level the signature keeps the adbe.pkcs7.detached subfilter and no level header is
  // sent.
  EXPECT_NE(r->body.find("/SubFilter /adbe.pkcs7.detached"), std::string::npos);
}

TEST_F(LevelsAPI, ALevelThatCannotBeReachedIsNeverSentSilently) {
  // With the signer's revocation source down, B-LT cannot be reached. Without allow_lower the
  // answer is a 500 with a JSON body that names the level reached and what was missing.
  pki.SignerRevocationDown();
  auto refused = Post("/api/sign-pdf", {{"level", "B-LT"}, {"tsa_url", pki.TSAURL()}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(refused->get_header_value("Content-Type").rfind("application/json", 0), 0u);
  json body = Body(refused);
  EXPECT_EQ(body["level"], "B-T");
  EXPECT_EQ(body["missing"], json::array({"revocation data for \"Ion Popescu\""}));
  EXPECT_EQ(body["error"], "Level B-LT could not be reached: revocation data for \"Ion Popescu\"");

  // With allow_lower the same request succeeds at the level actually reached, and the missing item
  // moves into X-Signature-Warning. MeasureLevels on the output confirms B-T rather than relying
  // on the header.
  auto lower = Post("/api/sign-pdf", {{"level", "B-LT"}, {"tsa_url", pki.TSAURL()}, {"allow_lower", "true"}});
  ASSERT_TRUE(lower);
  ASSERT_EQ(lower->status, 200) << lower->body;
  EXPECT_EQ(lower->get_header_value("X-Signature-Level"), "B-T");
  EXPECT_EQ(lower->get_header_value("X-Signature-Warning"), "revocation data for \"Ion Popescu\"");
  auto measured = pdfsign::sign::MeasureLevels(lower->body, pdfsign::sign::Level::BLT);
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->Newest()->Reached, pdfsign::sign::Level::BT);
  EXPECT_EQ(check.Every(lower->body, 1, 0), "");
}

TEST_F(LevelsAPI, TheCallersFaultsAre400) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    const char* error;
  };
  // An empty tsa_url counts as no timestamp authority, the same as leaving the field out.
  const Case cases[] = {
      {{{"level", "B-T"}}, "Level B-T needs a timestamp authority: send tsa_url or set CHIPKEY_TSA_URL"},
      {{{"level", "B-LTA"}, {"tsa_url", ""}}, "Level B-LTA needs a timestamp authority: send tsa_url or set CHIPKEY_TSA_URL"},
      {{{"level", "LTV"}}, "Unknown signature level \"LTV\": use B-B, B-T, B-LT or B-LTA"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    auto r = Post("/api/sign-pdf", tc.fields);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(Body(r)["error"], tc.error);
    // signCalls stays 0: a request refused for the caller's fields never reaches the token.
    EXPECT_EQ(fake->signCalls, 0);
  }
}

TEST_F(LevelsAPI, ExtendTakesABTDocumentToLTAAndKeepsItsSignatureValid) {
  auto bt = Post("/api/sign-pdf", {{"level", "B-T"}, {"tsa_url", pki.TSAURL()}});
  ASSERT_TRUE(bt);
  ASSERT_EQ(bt->status, 200) << bt->body;

  auto lta = Post("/api/extend-pdf", {{"level", "B-LTA"}, {"tsa_url", pki.TSAURL()}}, bt->body);
  ASSERT_TRUE(lta);
  ASSERT_EQ(lta->status, 200) << lta->body;
  EXPECT_EQ(lta->get_header_value("X-Signature-Level"), "B-LTA");
  // The extended file starts with every byte of the B-T input, so the extension is appended and
  // the bytes the first signature covers stay unchanged.
  EXPECT_EQ(lta->body.compare(0, bt->body.size(), bt->body), 0);
  EXPECT_EQ(check.Every(lta->body, 1, 1), "");

  // Renewal: another document timestamp over the first.
  auto renewed = Post("/api/extend-pdf", {{"level", "B-LTA"}, {"tsa_url", pki.TSAURL()}}, lta->body);
  ASSERT_TRUE(renewed);
  ASSERT_EQ(renewed->status, 200) << renewed->body;
  EXPECT_EQ(renewed->get_header_value("X-Signature-Level"), "B-LTA");
  EXPECT_EQ(check.Every(renewed->body, 1, 2), "");

  // Without the bearer header the extend endpoint answers 401. B-T is refused there because
  // extending only aims at B-LT or B-LTA.
  auto noSession = c->Post("/api/extend-pdf", Form(bt->body, {{"level", "B-LT"}}));
  ASSERT_TRUE(noSession);
  EXPECT_EQ(noSession->status, 401);
  auto badLevel = Post("/api/extend-pdf", {{"level", "B-T"}, {"tsa_url", pki.TSAURL()}}, bt->body);
  ASSERT_TRUE(badLevel);
  EXPECT_EQ(badLevel->status, 400);
  EXPECT_EQ(Body(badLevel)["error"], "Level must be B-LT or B-LTA");
}

TEST_F(LevelsAPI, APDFADocumentSaysItWasKeptAndAPlainOneSaysNothing) {
  struct Case {
    const char* what;
    int part;
    const char* path;
    const char* level;
    const char* kept;  // nullptr: no header
  };
  const Case cases[] = {
      {"PDF/A-1b signed at B-LTA", 1, "/api/sign-pdf", "B-LTA", "true"},
      {"PDF/A-2b signed at B-LTA", 2, "/api/sign-pdf", "B-LTA", "true"},
      {"PDF/A-2b signed without a level", 2, "/api/sign-pdf", nullptr, "true"},
      {"plain document", 0, "/api/sign-pdf", "B-LTA", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    testpdfs::Options o;
    o.pdfaPart = tc.part;
    // PDF/A-1 test documents are made with PDF version 1.4.
    if (tc.part == 1) o.version = "1.4";
    const std::string input = testpdfs::Make(o);
    std::vector<std::pair<std::string, std::string>> fields{{"tsa_url", pki.TSAURL()}};
    if (tc.level) fields.emplace_back("level", tc.level);
    auto r = Post(tc.path, fields, input);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    if (tc.kept) {
      EXPECT_EQ(r->get_header_value("X-PDFA-Kept"), tc.kept);
      // CheckPDFAUpdate checks what was appended after the input's original length against part
      // tc.part, conformance B; an empty list means nothing broke.
      auto broken = pdfsign::sign::CheckPDFAUpdate(r->body, input.size(), {tc.part, "B"});
      ASSERT_TRUE(broken);
      EXPECT_EQ(*broken, std::vector<std::string>{});
    } else {
      EXPECT_FALSE(r->has_header("X-PDFA-Kept"));
    }
    // Every case with a level asks for B-LTA and so has one document timestamp; the case without a
    // level has none.
    EXPECT_EQ(check.Every(r->body, 1, tc.level ? 1 : 0), "");
  }
}

TEST_F(LevelsAPI, APDFADocumentThatCannotBeKeptIsRefusedUnlessAllowed) {
  // No output intent: the signature's RGB drawing has no colour space
  // PDF/A admits.
  testpdfs::Options o;
  o.pdfaPart = 2;
  o.intentComponents = 0;
  const std::string input = testpdfs::Make(o);
  auto refused = Post("/api/sign-pdf", {{"level", "B-T"}, {"tsa_url", pki.TSAURL()}}, input);
  ASSERT_TRUE(refused);
  // The PDF/A failure is refused with a 500 and no level header. The JSON names the declared
  // conformance, lists what broke and starts the error with a fixed sentence.
  EXPECT_EQ(refused->status, 500);
  EXPECT_FALSE(refused->has_header("X-Signature-Level"));
  json body = Body(refused);
  EXPECT_EQ(body["pdfa"], "PDF/A-2B");
  ASSERT_EQ(body["broken"].size(), 1u);
  EXPECT_NE(body["broken"][0].get<std::string>().find("paints in RGB but the output intent is not RGB"),
            std::string::npos);
  EXPECT_EQ(body["error"].get<std::string>().rfind("The document declares PDF/A-2B, which the signature could not keep: ", 0),
            0u);

  auto lower = Post("/api/sign-pdf", {{"level", "B-T"}, {"tsa_url", pki.TSAURL()}, {"allow_lower", "true"}}, input);
  ASSERT_TRUE(lower);
  ASSERT_EQ(lower->status, 200) << lower->body;
  // allow_lower accepts losing PDF/A: the file is sent at the requested B-T with X-PDFA-Kept
  // false.
  EXPECT_EQ(lower->get_header_value("X-PDFA-Kept"), "false");
  EXPECT_EQ(lower->get_header_value("X-Signature-Level"), "B-T");
  EXPECT_EQ(check.Every(lower->body, 1, 0), "");
}

TEST_F(LevelsAPI, ExtendingAPDFADocumentKeepsIt) {
  testpdfs::Options o;
  o.pdfaPart = 1;
  o.version = "1.4";
  // The input uses object streams, and the check below measures both appended updates, the signing
  // and the extension, against the original length.
  const std::string input = testpdfs::WithObjectStreams(testpdfs::Make(o));
  auto bt = Post("/api/sign-pdf", {{"level", "B-T"}, {"tsa_url", pki.TSAURL()}}, input);
  ASSERT_TRUE(bt);
  ASSERT_EQ(bt->status, 200) << bt->body;
  EXPECT_EQ(bt->get_header_value("X-PDFA-Kept"), "true");
  auto lta = Post("/api/extend-pdf", {{"level", "B-LTA"}, {"tsa_url", pki.TSAURL()}}, bt->body);
  ASSERT_TRUE(lta);
  ASSERT_EQ(lta->status, 200) << lta->body;
  EXPECT_EQ(lta->get_header_value("X-PDFA-Kept"), "true");
  auto broken = pdfsign::sign::CheckPDFAUpdate(lta->body, input.size(), {1, "B"});
  ASSERT_TRUE(broken);
  EXPECT_EQ(*broken, std::vector<std::string>{});
  EXPECT_EQ(check.Every(lta->body, 1, 1), "");
}

TEST(LevelHeaders, WarningsAreHeaderSafe) {
  EXPECT_EQ(HeaderSafe("revocation data for \"Ion\""), "revocation data for \"Ion\"");
  // CR and LF are percent-encoded, so a warning cannot start a new header line. Quotes and plain
  // ASCII stay as they are, while % itself and each UTF-8 byte of a non-ASCII letter are encoded.
  EXPECT_EQ(HeaderSafe("a\r\nX-Evil: 1"), "a%0D%0AX-Evil: 1");
  EXPECT_EQ(HeaderSafe("Ștefan 100%"), "%C8%98tefan 100%25");
}

}  // namespace
}  // namespace web
