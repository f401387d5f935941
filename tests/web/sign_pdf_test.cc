// POST /api/sign-pdf over real HTTP against a scriptable token client with a
// software key: sessions and grants, the placement fields, the answers and
// what the download, the log and the event bus carry.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>


#include "api_fixture.h"
#include "common/log.h"
#include "pdfs/pdfs.h"
#include "pdfsign/sign/pdf_reader.h"
#include "pkcs11/errors.h"
#include "signcheck/signcheck.h"
#include "testpki/testpki.h"
#include "web/respond.h"
#include "web/sign_pdf.h"

namespace web {
namespace {

using nlohmann::json;
using webtest::Body;

using signcheck::FindWidget;

// A small classic-table document with the given number of pages.
std::string MakePDF(int pages) { return testpdfs::Make({.pageTree = {pages}}); }

httplib::MultipartFormDataItems PdfForm(const std::string& pdf, const std::string& name = "raport.pdf",
                                        const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  httplib::MultipartFormDataItems items{{"pdf", pdf, name, "application/pdf"}};
  for (const auto& [k, v] : fields) items.push_back({k, v, "", ""});
  return items;
}

// A key that the token refuses to use.
class BrokenSigner : public common::Signer {
 public:
  common::PublicKey Public() const override { return webtest::Certs().leafSigner->Public(); }
  common::Result<std::string> Sign(std::string_view, common::Hash) override {
    return common::Fail(pkcs11::ReturnCodeError(0x30));  // CKR_DEVICE_ERROR
  }
};

class BrokenKeyClient : public webtest::FakeClient {
 public:
  std::shared_ptr<common::Signer> GetSigner() override {
    return selected.empty() ? nullptr : std::make_shared<BrokenSigner>();
  }
};

class SignPDFTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake->selected = webtest::Certs().leaf;
    fake->signer = webtest::Certs().leafSigner;
    handler->SetEventBus(bus);
    events = bus->Subscribe(16);
  }
  httplib::Result Sign(const std::string& token, const httplib::MultipartFormDataItems& items) {
    return c->Post("/api/sign-pdf", webtest::Bearer(token), items);
  }
  // A session granted by an on-screen confirmation for these documents.
  std::string Grant(const std::vector<std::string>& documents) {
    handler->SetApprover([](const ApprovalRequest&) { return true; });
    auto r = c->Post("/api/approve", {{"Origin", "http://localhost"}}, json({{"documents", documents}}).dump(),
                     "application/json");
    if (!r || r->status != 200) return "";
    return Body(r).value("token", "");
  }

  std::shared_ptr<webtest::FakeClient> fake = std::make_shared<webtest::FakeClient>();
  std::shared_ptr<ChipkeyHandler> handler = NewChipkeyHandlerWithClient(fake);
  std::shared_ptr<events::Bus> bus = events::NewBus();
  events::Subscription events;
  webtest::ApiServer server{handler};
  std::unique_ptr<httplib::Client> c = server.Client();
};

// A token client whose chain carries the issuer, so OCSP is asked.
class ChainClient : public webtest::FakeClient {
 public:
  std::vector<common::Certificate> chain;
  std::vector<common::Certificate> GetCertificateChain() override { return chain; }
};

// The network calls of PDF signing run without the device lock: while the
// chain's OCSP responder holds its answer back, another page still signs
// raw data on the same token, and the PDF is signed once the responder
// gives up.
TEST(SignPDFLock, SlowResponderDoesNotHoldTheToken) {
  testsupport::HttpServer responder;
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, release = false;
  responder.SetHandler("/ocsp", [&](const testsupport::HttpRequest&) {
    std::unique_lock lock(mu);
    asked = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    return testsupport::HttpResponse{500, "text/plain", "not now"};
  });
  testsupport::PKIOptions opts;
  opts.ocspURL = responder.URL("/ocsp");
  const auto pki = testsupport::TestPKI::Create(opts);

  auto fake = std::make_shared<ChainClient>();
  fake->selected = pki.leaf.cert;
  fake->signer = pki.leaf.Signer();
  fake->chain = {pki.leaf.cert, pki.intermediate.cert};
  auto handler = NewChipkeyHandlerWithClient(fake);
  webtest::ApiServer server{handler};
  auto c = server.Client();
  const std::string token = webtest::Login(*c);

  std::optional<httplib::Result> signedPdf;
  std::atomic<bool> pdfDone = false;
  std::thread pdf([&] {
    auto pc = server.Client();
    signedPdf.emplace(pc->Post("/api/sign-pdf", webtest::Bearer(token), PdfForm(MakePDF(1))));
    pdfDone = true;
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return asked; })) << "OCSP was never asked";
  }
  // The PDF request now waits on the responder.
  auto raw = c->Post("/api/sign", webtest::Bearer(token), "data=hello", "application/x-www-form-urlencoded");
  EXPECT_FALSE(pdfDone) << "the raw signature waited for the PDF request";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  pdf.join();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 200) << raw->body;
  ASSERT_TRUE(signedPdf && *signedPdf);
  EXPECT_EQ((*signedPdf)->status, 200) << (*signedPdf)->body;
}

// A logout between the start of a PDF request and the token's signature
// ends that signature instead of signing with whatever is selected then.
TEST(SignPDFLock, SignerRefusesOnceTheCertificateIsNoLongerSelected) {
  auto fake = std::make_shared<webtest::FakeClient>();
  fake->selected = webtest::Certs().leaf;
  fake->signer = webtest::Certs().leafSigner;
  std::mutex deviceMu;
  auto signer = DeviceLocked(fake->signer, fake->selected, deviceMu, *fake);
  const std::string digest(32, '\x01');
  EXPECT_TRUE(signer->Sign(digest, common::Hash::SHA256));
  EXPECT_NE(dynamic_cast<common::RawAttributesSigner*>(signer.get()), nullptr) << "the combined mechanism is kept";
  fake->selected = webtest::Certs().intermediate;
  auto refused = signer->Sign(digest, common::Hash::SHA256);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the selected certificate changed while the document was being signed");
}

TEST(SignPDFFields, PlacementFromTheForm) {
  using pdfsign::sign::Rectangle;
  struct Case {
    const char* what;
    std::map<std::string, std::string> fields;
    PlacementFields want;
  };
  // Without any coordinate the rectangle is left to the engine's default
  // placement; "scale" then sizes the default box.
  const Case cases[] = {
      {"defaults", {}, {1, std::nullopt, 1}},
      {"scale alone sizes the default box", {{"scale", "1.5"}}, {1, std::nullopt, 1.5}},
      {"scale from the lower-left corner", {{"scale", "1.5"}, {"llx", "100"}, {"lly", "100"}},
       {1, Rectangle{100, 100, 415, 205}, 1.5}},
      {"scale overrides urx and ury", {{"scale", "0.5"}, {"urx", "900"}, {"ury", "900"}},
       {1, Rectangle{350, 50, 455, 85}, 0.5}},
      {"scale 0 is ignored", {{"scale", "0"}, {"urx", "500"}}, {1, Rectangle{350, 50, 500, 120}, 1}},
      {"negative scale is ignored", {{"scale", "-2"}}, {1, std::nullopt, 1}},
      {"one coordinate keeps the others' defaults", {{"lly", "60"}}, {1, Rectangle{350, 60, 560, 120}, 1}},
      {"not a number counts as 0", {{"page", "two"}, {"llx", "12px"}, {"ury", ""}}, {0, Rectangle{0, 50, 560, 0}, 1}},
      {"infinite and NaN count as 0", {{"llx", "inf"}, {"lly", "nan"}, {"scale", "inf"}},
       {1, Rectangle{0, 0, 560, 120}, 1}},
      {"page beyond 32 bits counts as 0", {{"page", "4294967296"}}, {0, std::nullopt, 1}},
      {"signed and fractional numbers", {{"page", "+3"}, {"llx", "-10.25"}, {"lly", "1e2"}},
       {3, Rectangle{-10.25, 100, 560, 120}, 1}},
      {"negative page counts as 0", {{"page", "-1"}}, {0, std::nullopt, 1}},
  };
  for (const auto& tc : cases) {
    Form form;
    form.fields = tc.fields;
    auto got = ReadPlacement(form);
    EXPECT_EQ(got.Page, tc.want.Page) << tc.what;
    EXPECT_DOUBLE_EQ(got.Scale, tc.want.Scale) << tc.what;
    ASSERT_EQ(got.Rect.has_value(), tc.want.Rect.has_value()) << tc.what;
    if (!got.Rect) continue;
    EXPECT_DOUBLE_EQ(got.Rect->LowerLeftX, tc.want.Rect->LowerLeftX) << tc.what;
    EXPECT_DOUBLE_EQ(got.Rect->LowerLeftY, tc.want.Rect->LowerLeftY) << tc.what;
    EXPECT_DOUBLE_EQ(got.Rect->UpperRightX, tc.want.Rect->UpperRightX) << tc.what;
    EXPECT_DOUBLE_EQ(got.Rect->UpperRightY, tc.want.Rect->UpperRightY) << tc.what;
  }
}

TEST(SignPDFFields, DownloadNameIsQuotedAndCannotAddHeaderLines) {
  const std::pair<std::string, std::string> cases[] = {
      {"raport.pdf", R"(attachment; filename="signed_raport.pdf")"},
      {"contract semnat.pdf", R"(attachment; filename="signed_contract semnat.pdf")"},
      {"declarație.pdf", R"(attachment; filename="signed_declarație.pdf")"},
      {R"(a"b\c.pdf)", R"(attachment; filename="signed_a\"b\\c.pdf")"},
      {"x.pdf\r\nSet-Cookie: s=1", R"(attachment; filename="signed_x.pdf\r\nSet-Cookie: s=1")"},
      {"\x1b[2Jx\x7f.pdf", R"(attachment; filename="signed_\x1b[2Jx\x7f.pdf")"},
      {"bad\xff.pdf", R"(attachment; filename="signed_bad\xff.pdf")"},
      {"", R"(attachment; filename="signed_")"},
  };
  for (const auto& [name, want] : cases) {
    const std::string got = SignedDisposition(name);
    EXPECT_EQ(got, want);
    for (unsigned char ch : got) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << "control byte in " << got;
  }
}

TEST_F(SignPDFTest, OnlyTheFileSignsPage1AtTheDefaultRectangle) {
  common::log::Capture log;
  const std::string input = MakePDF(2);
  const std::string token = webtest::Login(*c);
  auto r = c->Post("/api/sign-pdf", {{"Authorization", "Bearer " + token}, {"User-Agent", "portal \"test\""}},
                   PdfForm(input));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/pdf");
  EXPECT_EQ(r->get_header_value("Content-Disposition"), R"(attachment; filename="signed_raport.pdf")");
  ASSERT_GT(r->body.size(), input.size());
  EXPECT_EQ(r->body.compare(0, input.size(), input), 0) << "an incremental update keeps the input's bytes";

  auto w = FindWidget(r->body);
  EXPECT_EQ(w.page, 1);
  EXPECT_EQ(w.rect, (std::vector<double>{350, 50, 560, 120}));
  EXPECT_TRUE(w.hasM) << "without a timestamp authority the dictionary carries the signing time";
  EXPECT_FALSE(w.hasReason) << "an empty reason is left out";

  const std::string cn = webtest::Certs().leaf.CommonName();
  EXPECT_TRUE(log.Contains("[SignPDF] request received ip=127.0.0.1 ua=\"portal \\\"test\\\"\"")) << log.Text();
  EXPECT_TRUE(log.Contains("[SignPDF] file name=\"raport.pdf\"")) << log.Text();
  EXPECT_TRUE(log.Contains("[SignPDF] pades upgrades: chain_len=1 tsa=\"\"")) << log.Text();
  EXPECT_TRUE(log.Contains(fmt::format("[SignPDF] sign success file=\"raport.pdf\" output_bytes={}", r->body.size())))
      << log.Text();

  auto e = events->Receive(std::chrono::seconds(5));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Kind, "pdf");
  EXPECT_EQ(e->Document, "raport.pdf");
  EXPECT_EQ(e->Signer, cn);
  EXPECT_TRUE(e->Success);
  EXPECT_EQ(e->Error, "");
}

TEST_F(SignPDFTest, PlacementFieldsReachTheWidget) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> fields;
    int page;
    std::vector<double> rect;
  };
  const Case cases[] = {
      {"scale 1.5 at 100, 100", {{"scale", "1.5"}, {"llx", "100"}, {"lly", "100"}}, 1, {100, 100, 415, 205}},
      {"page 2 with its own rectangle", {{"page", "2"}, {"llx", "10"}, {"lly", "20"}, {"urx", "220"}, {"ury", "90"}},
       2, {10, 20, 220, 90}},
      {"a page that is not a number is page 1", {{"page", "zwei"}, {"scale", "-1"}}, 1, {350, 50, 560, 120}},
      {"scale alone sizes the default box at the bottom right", {{"scale", "1.5"}}, 1, {245, 50, 560, 155}},
  };
  const std::string input = MakePDF(2);
  const std::string token = webtest::Login(*c);
  for (const auto& tc : cases) {
    auto r = Sign(token, PdfForm(input, "p.pdf", tc.fields));
    ASSERT_TRUE(r) << tc.what;
    ASSERT_EQ(r->status, 200) << tc.what << ": " << r->body;
    auto w = FindWidget(r->body);
    EXPECT_EQ(w.page, tc.page) << tc.what;
    EXPECT_EQ(w.rect, tc.rect) << tc.what;
  }
}

TEST_F(SignPDFTest, ReasonIsWrittenIntoTheSignature) {
  auto r = Sign(webtest::Login(*c), PdfForm(MakePDF(1), "c.pdf", {{"reason", "Aprobare contract nr. 7 — ședință"}}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto w = FindWidget(r->body);
  EXPECT_TRUE(w.hasReason);
  EXPECT_EQ(w.reason, "Aprobare contract nr. 7 — ședință");
}

TEST_F(SignPDFTest, ErrorAnswers) {
  testsupport::HttpServer tsa;
  tsa.Set("/tsr", 500, "text/plain", "authority down");
  // An authority address may carry its password; the log must not.
  std::string withPassword = tsa.URL("/tsr");
  withPassword.insert(std::string("http://").size(), "ana:s3cret@");
  struct Case {
    const char* what;
    bool login;
    bool certificate;
    httplib::MultipartFormDataItems form;
    int status;
    std::string error;  // the whole text, or its start when prefix is set
    bool prefix;
  };
  const std::string pdf = MakePDF(1);
  std::string looping = pdf;
  looping.replace(looping.find("/Kids [5 0 R ]"), 14, "/Kids [2 0 R ]");
  const Case cases[] = {
      {"no session", false, true, PdfForm(pdf), 401, kSessionNotActive, false},
      {"no certificate selected", true, false, PdfForm(pdf), 400,
       "No certificate selected - please select a certificate first", false},
      {"no pdf field", true, true, {{"page", "1", "", ""}}, 400, "PDF file is required (form field: pdf)", false},
      {"pdf sent as a text field", true, true, {{"pdf", pdf, "", ""}}, 400, "PDF file is required (form field: pdf)",
       false},
      {"not a PDF", true, true, PdfForm("hello, world"), 400, "Invalid PDF file: ", true},
      {"a cut PDF", true, true, PdfForm(pdf.substr(0, pdf.size() / 2)), 400, "Invalid PDF file: ", true},
      {"a page tree that loops", true, true, PdfForm(looping), 400,
       "Invalid PDF file: the page tree loops back on itself at object 2 0", false},
      {"a rectangle wholly outside the page", true, true,
       PdfForm(pdf, "o.pdf", {{"llx", "600"}, {"lly", "50"}, {"urx", "810"}, {"ury", "120"}}), 400,
       "Failed to sign PDF: failed to create visual signature: the signature rectangle [600 50 810 120] lies outside "
       "the visible area [0 0 595 842] of page 1",
       false},
      {"failing timestamp authority", true, true, PdfForm(pdf, "t.pdf", {{"tsa_url", withPassword}}), 500,
       "Failed to sign PDF: ", true},
  };
  common::log::Capture log;
  for (const auto& tc : cases) {
    fake->selected = tc.certificate ? webtest::Certs().leaf : common::Certificate();
    const std::string token = tc.login ? webtest::Login(*c) : "not-a-session";
    auto r = Sign(token, tc.form);
    ASSERT_TRUE(r) << tc.what;
    EXPECT_EQ(r->status, tc.status) << tc.what << ": " << r->body;
    auto j = Body(r);
    const std::string text = j.value("error", "");
    if (tc.prefix) {
      EXPECT_TRUE(text.starts_with(tc.error)) << tc.what << ": " << text;
      EXPECT_GT(text.size(), tc.error.size()) << tc.what << ": the cause is included";
    } else {
      EXPECT_EQ(text, tc.error) << tc.what;
    }
    EXPECT_FALSE(j.contains("code")) << tc.what;
  }
  EXPECT_EQ(tsa.Hits("/tsr"), 1);
  EXPECT_TRUE(log.Contains("tsa=\"http://ana:xxxxx@127.0.0.1:")) << log.Text();
  EXPECT_FALSE(log.Contains("s3cret")) << log.Text();
  // Only a signing attempt that reached the engine is an event.
  auto outside = events->Receive(std::chrono::seconds(5));
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->Document, "o.pdf");
  EXPECT_FALSE(outside->Success);
  auto e = events->Receive(std::chrono::seconds(5));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Document, "t.pdf");
  EXPECT_FALSE(e->Success);
  EXPECT_NE(e->Error.find("500"), std::string::npos) << e->Error;
  EXPECT_FALSE(events->TryReceive());
}

// A document or a placement the engine cannot use is the page's fault: 400
// with the usual message and the engine's reason, never a 500.
TEST_F(SignPDFTest, TheCallersFaultsAre400) {
  const std::string pdf = MakePDF(1);
  std::string selfTree = pdf;
  selfTree.replace(selfTree.find("/Kids [5 0 R ]"), 14, "/Kids [2 0 R ]");
  struct Case {
    const char* what;
    httplib::MultipartFormDataItems form;
    std::string prefix;
    std::string reason;
  };
  // Certified by the engine itself, with no changes allowed.
  pdfsign::sign::SignData certification;
  certification.Signature.CertType = pdfsign::sign::CertificationSignature;
  certification.Signature.DocMDPPerm = pdfsign::sign::DoNotAllowAnyChangesPerms;
  certification.Signer.Key = webtest::Certs().leafSigner;
  certification.Signer.Certificate = webtest::Certs().leaf;
  certification.Embed.CertificateChains = {{webtest::Certs().leaf}};
  auto reader = pdfsign::sign::PdfReader::Open(pdf);
  ASSERT_TRUE(reader);
  auto update = pdfsign::sign::SignedUpdate(pdf, **reader, static_cast<int64_t>(pdf.size()), certification);
  ASSERT_TRUE(update) << update.error().text();
  const std::string certified = pdf + *update;
  const Case cases[] = {
      {"a document certified with no changes allowed", PdfForm(certified), "Failed to sign PDF: ",
       "the document is certified with no changes allowed and cannot be signed again"},
      {"page beyond the document", PdfForm(pdf, "a.pdf", {{"page", "2"}}), "Failed to sign PDF: ",
       "page number 2 not found"},
      {"a far page number", PdfForm(MakePDF(3), "a.pdf", {{"page", "4294967295"}}), "Failed to sign PDF: ",
       "page number 4294967295 not found"},
      {"an empty rectangle", PdfForm(pdf, "a.pdf", {{"llx", "300"}, {"urx", "300"}}), "Failed to sign PDF: ",
       "invalid rectangle dimensions"},
      {"a page tree that contains itself", PdfForm(selfTree), "Invalid PDF file: ",
       "the page tree loops back on itself at object 2 0"},
      {"an encrypted document", PdfForm(testpdfs::Encrypted(pdf)), "Invalid PDF file: ",
       "encrypted documents are not supported"},
      {"a document with a user password", PdfForm(testpdfs::Encrypted(pdf, "secret")), "Invalid PDF file: ",
       "encrypted documents are not supported"},
      {"a broken cross-reference offset", PdfForm(pdf.substr(0, pdf.rfind("startxref")) + "startxref\n9\n%%EOF\n"),
       "Invalid PDF file: ", ""},
  };
  const std::string token = webtest::Login(*c);
  for (const auto& tc : cases) {
    auto r = Sign(token, tc.form);
    ASSERT_TRUE(r) << tc.what;
    EXPECT_EQ(r->status, 400) << tc.what << ": " << r->body;
    auto j = Body(r);
    const std::string text = j.value("error", "");
    EXPECT_TRUE(text.starts_with(tc.prefix)) << tc.what << ": " << text;
    EXPECT_NE(text.find(tc.reason), std::string::npos) << tc.what << ": " << text;
    EXPECT_FALSE(j.contains("code")) << tc.what;
  }
}

TEST(SignPDFTokenError, CarriesTheCodeAndHint) {
  auto fake = std::make_shared<BrokenKeyClient>();
  fake->selected = webtest::Certs().leaf;
  auto handler = NewChipkeyHandlerWithClient(fake);
  auto bus = events::NewBus();
  handler->SetEventBus(bus);
  auto sub = bus->Subscribe(4);
  webtest::ApiServer server{handler};
  auto c = server.Client();
  common::log::Capture log;
  auto r = c->Post("/api/sign-pdf", webtest::Bearer(webtest::Login(*c)), PdfForm(MakePDF(1), "doc.pdf"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  auto j = Body(r);
  const std::string error = j.value("error", "");
  EXPECT_TRUE(error.starts_with("Failed to sign PDF: ")) << error;
  EXPECT_NE(error.find("pkcs11: 0x30: CKR_DEVICE_ERROR"), std::string::npos) << error;
  EXPECT_EQ(j.value("code", ""), "CKR_DEVICE_ERROR");
  EXPECT_TRUE(j.value("hint", "").starts_with("The token returned a generic device error.")) << j.dump();
  EXPECT_TRUE(log.Contains("[SignPDF] sign failed file=\"doc.pdf\" err=")) << log.Text();
  auto e = sub->Receive(std::chrono::seconds(5));
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->Success);
  EXPECT_EQ(e->Kind, "pdf");
  EXPECT_NE(e->Error.find("CKR_DEVICE_ERROR"), std::string::npos) << e->Error;
}

TEST_F(SignPDFTest, AGrantCountsAttemptsNotSuccesses) {
  const std::string pdf = MakePDF(1);
  std::string one = Grant({"raport.pdf"});
  ASSERT_FALSE(one.empty());
  auto first = Sign(one, {{"page", "1", "", ""}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 400) << "a missing file still spends the grant";
  auto second = Sign(one, PdfForm(pdf));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 403);
  EXPECT_EQ(Body(second), json({{"error", "confirmarea de pe calculator acoperea deja toate documentele; "
                                          "confirmă din nou pentru altele"}}));

  std::string two = Grant({"raport.pdf", "raport.pdf"});
  ASSERT_FALSE(two.empty());
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(Sign(two, PdfForm(pdf))->status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 403}));

  const std::string pin = webtest::Login(*c);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Sign(pin, PdfForm(pdf))->status, 200) << "a PIN login has no limit";
}

// A grant signs the documents the user confirmed, under their names as
// confirmed and once per name listed; another upload is refused with the
// name made readable, and spends nothing.
TEST_F(SignPDFTest, AGrantSignsOnlyTheConfirmedNamesOnceEach) {
  common::log::Capture log;
  const std::string pdf = MakePDF(1);
  const std::string grant = Grant({"a.pdf", "a.pdf", "v\u00e2nzare.pdf"});
  ASSERT_FALSE(grant.empty());
  auto refusal = [](const std::string& shown) {
    return json({{"error", "documentul „" + shown +
                               "” nu este printre cele confirmate pe calculator sau a fost deja semnat; cere din "
                               "nou confirmarea pentru el"}});
  };
  struct Step {
    std::string upload;
    int status;
    json body;  // checked when not null
  };
  const Step steps[] = {
      {"contract_vanzare.pdf", 403, refusal("contract_vanzare.pdf")},
      {"a\u200b.pdf", 403, refusal("a<U+200B>.pdf")},
      {"va\u0302nzare.pdf", 403, refusal("va\u0302nzare.pdf")},  // decomposed: looks alike, another name
      {"a.pdf", 200, nullptr},
      {"a.pdf", 200, nullptr},
      {"a.pdf", 403, refusal("a.pdf")},
      {"v\u00e2nzare.pdf", 200, nullptr},
  };
  for (const auto& step : steps) {
    auto r = Sign(grant, PdfForm(pdf, step.upload));
    ASSERT_TRUE(r) << step.upload;
    EXPECT_EQ(r->status, step.status) << step.upload << ": " << r->body.substr(0, 200);
    if (!step.body.is_null()) {
      EXPECT_EQ(Body(r), step.body) << step.upload;
    }
  }
  EXPECT_TRUE(log.Contains("[SignPDF] file name=\"contract_vanzare.pdf\" is not among the confirmed documents"))
      << log.Text();
  auto spent = Sign(grant, PdfForm(pdf, "a.pdf"));
  EXPECT_EQ(spent->status, 403);
  EXPECT_EQ(Body(spent)["error"], "confirmarea de pe calculator acoperea deja toate documentele; confirmă din nou "
                                  "pentru altele");
}

// A grant ends an hour after the confirmation, however it is used
// meanwhile; a PIN login's session used the same way lives on.
TEST(SignPDFIdle, AGrantEndsAnHourAfterTheConfirmation) {
  auto now = std::make_shared<std::atomic<int64_t>>(1'700'000'000);
  auto store = std::make_shared<SessionStore>(
      std::chrono::hours(1), [now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now->load())); });
  auto fake = std::make_shared<webtest::FakeClient>();
  fake->selected = webtest::Certs().leaf;
  fake->signer = webtest::Certs().leafSigner;
  pkcs11::CertificateInfo entry;
  entry.Cert = webtest::Certs().leaf;
  entry.Label = "Semnătură calificată";
  fake->certs = {entry};
  auto handler = NewChipkeyHandlerWithClient(fake, store);
  handler->SetApprover([](const ApprovalRequest&) { return true; });
  webtest::ApiServer server{handler};
  auto c = server.Client();
  const std::string pdf = MakePDF(1);
  auto approve = c->Post("/api/approve", {{"Origin", "http://localhost"}},
                         R"({"documents":["a.pdf","b.pdf","c.pdf"]})", "application/json");
  ASSERT_EQ(approve->status, 200) << approve->body;
  const std::string grant = Body(approve)["token"];
  // Every use within the hour; choosing a certificate counts as activity.
  for (const char* name : {"a.pdf", "b.pdf"}) {
    *now += 25 * 60;
    EXPECT_EQ(c->Post("/api/certificates/select", webtest::Bearer(grant), httplib::Params{{"index", "0"}})->status,
              200);
    EXPECT_EQ(c->Post("/api/sign-pdf", webtest::Bearer(grant), PdfForm(pdf, name))->status, 200) << name;
  }
  *now += 11 * 60;  // 61 minutes after the confirmation, 11 after its last use
  auto r = c->Post("/api/sign-pdf", webtest::Bearer(grant), PdfForm(pdf, "c.pdf"));
  EXPECT_EQ(r->status, 401) << "the grant outlived its hour";
  EXPECT_EQ(Body(r)["error"], kSessionNotActive);

  const std::string login = webtest::Login(*c);
  for (int i = 0; i < 3; ++i) {
    *now += 25 * 60;
    EXPECT_EQ(c->Post("/api/certificates/select", webtest::Bearer(login), httplib::Params{{"index", "0"}})->status,
              200);
  }
  EXPECT_EQ(c->Post("/api/sign-pdf", webtest::Bearer(login), PdfForm(pdf))->status, 200)
      << "a PIN login lives while it is used";
}

TEST(SignPDFIdle, SigningDoesNotKeepASessionAlive) {
  auto now = std::make_shared<std::atomic<int64_t>>(1'700'000'000);
  auto store = std::make_shared<SessionStore>(
      std::chrono::hours(1), [now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now->load())); });
  auto fake = std::make_shared<webtest::FakeClient>();
  fake->selected = webtest::Certs().leaf;
  fake->signer = webtest::Certs().leafSigner;
  webtest::ApiServer server{NewChipkeyHandlerWithClient(fake, store)};
  auto c = server.Client();
  const std::string token = webtest::Login(*c);
  const std::string pdf = MakePDF(1);
  *now += 50 * 60;
  EXPECT_EQ(c->Post("/api/sign-pdf", webtest::Bearer(token), PdfForm(pdf))->status, 200);
  *now += 11 * 60;
  auto r = c->Post("/api/sign-pdf", webtest::Bearer(token), PdfForm(pdf));
  EXPECT_EQ(r->status, 401) << "an hour after the login the session has expired, signing or not";
  EXPECT_EQ(Body(r)["error"], kSessionNotActive);
}

}  // namespace
}  // namespace web
