/*
 * Checks that signing::EngineInput turns a Request, a Signatory and a fixed zoned time into the
 * engine's signing input. Each test builds the signatory from the small test PKI, calls
 * EngineInput once and inspects fields of the result: signature info, level, timestamp and
 * revocation settings, the signer key and the visible appearance. The appearance tests compare the
 * drawn content with appearance::BuildAt for the same time. The last test hands the result to
 * SignedUpdate to show that a real document signs with it.
 */
#include "signing/engine_input.h"

#include <gtest/gtest.h>

#include "appearance/font_set.h"
#include "pdfs/pdfs.h"
#include "testpki/testpki.h"

namespace {

using namespace std::chrono_literals;
using pdfsign::sign::Rectangle;

// Fixed signing time with a two-hour offset, so every test compares against known values; the
// offset comes back as 120 minutes in the signature date.
const common::ZonedTime kWhen{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 14h + 30min + 5s, 2h};

// With withKey false the signatory keeps its certificate and chain but has no signing key, the
// shape the preparation test uses.
signing::Signatory Who(bool withKey) {
  const auto& pki = testsupport::TestPKI::Small();
  signing::Signatory who;
  who.Certificate = pki.leaf.cert;
  // Leaf first, then intermediate, then root; the test expects this exact vector as the single
  // embedded chain.
  who.Chain = {pki.leaf.cert, pki.intermediate.cert, pki.root.cert};
  if (withKey) who.Key = pki.leaf.Signer();
  return who;
}

TEST(EngineInput, CarriesTheRequestAndTheSignatory) {
  struct Case {
    const char* what;
    signing::Placement place;
    // Expected appearance size is the 210 by 70 base box times the placement's third field, e.g.
    // 1.5 gives 315 by 105 and 2 gives 420 by 140.
    std::array<double, 2> defaultSize;
  };
  const Case cases[] = {
      {"a rectangle of the caller's", {2, Rectangle{10, 20, 430, 160}, 2}, {420, 140}},
      {"the engine's own box, scaled", {1, std::nullopt, 1.5}, {315, 105}},
      {"the engine's own box", {1, std::nullopt, 1}, {210, 70}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    signing::Request req;
    req.Place = tc.place;
    req.Reason = "aprobat";
    req.Level = pdfsign::sign::Level::BT;
    req.TSA = {"http://127.0.0.1:1/tsa", "user", "secret"};
    bool revocationAsked = false;
    signing::Signatory who = Who(true);
    // Records that the engine's revocation callback reaches this function, which proves the
    // signatory's hook is passed through rather than replaced.
    who.Revocation = [&](const common::Certificate&, const common::Certificate*,
                         pdfsign::revocation::InfoArchival&) {
      revocationAsked = true;
      return common::Ok();
    };
    auto d = signing::EngineInput(req, who, kWhen);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->Signature.CertType, pdfsign::sign::ApprovalSignature);
    EXPECT_EQ(d->Signature.Info.Name, "Ion Popescu");
    EXPECT_EQ(d->Signature.Info.Reason, "aprobat");
    EXPECT_EQ(d->Signature.Info.Date.utc, kWhen.Time);
    EXPECT_EQ(d->Signature.Info.Date.offset, 120min);
    EXPECT_EQ(d->Level, pdfsign::sign::Level::BT);
    EXPECT_EQ(d->Embed.TSA.URL, "http://127.0.0.1:1/tsa");
    EXPECT_EQ(d->Embed.TSA.Password, "secret");
    EXPECT_EQ(d->Signer.Key, who.Key);
    EXPECT_EQ(d->Signer.Certificate, who.Certificate);
    ASSERT_EQ(d->Embed.CertificateChains.size(), 1u);
    EXPECT_EQ(d->Embed.CertificateChains[0], who.Chain);
    ASSERT_TRUE(d->Embed.RevocationFunction);
    pdfsign::revocation::InfoArchival ia;
    (void)d->Embed.RevocationFunction(who.Certificate, nullptr, ia);
    EXPECT_TRUE(revocationAsked);
    EXPECT_TRUE(d->Appearance.Visible);
    EXPECT_EQ(d->Appearance.Page, tc.place.Page);
    ASSERT_EQ(d->Appearance.Rect.has_value(), tc.place.Rect.has_value());
    // Only a caller's rectangle is carried over; with nullopt the engine uses its own box.
    if (tc.place.Rect) {
      EXPECT_DOUBLE_EQ(d->Appearance.Rect->UpperRightX, tc.place.Rect->UpperRightX);
    }
    EXPECT_DOUBLE_EQ(d->Appearance.DefaultSize[0], tc.defaultSize[0]);
    EXPECT_DOUBLE_EQ(d->Appearance.DefaultSize[1], tc.defaultSize[1]);
    // The drawing is made for the unscaled box; the widget scales it.
    EXPECT_DOUBLE_EQ(d->Appearance.VectorBBox[0], 210);
    EXPECT_DOUBLE_EQ(d->Appearance.VectorBBox[1], 70);
    ASSERT_TRUE(d->Appearance.VectorFonts);
    EXPECT_FALSE(d->Appearance.VectorFonts->UsedBold.empty()) << "the glyphs the drawing used are recorded";
    EXPECT_FALSE(d->OnStage);
  }
}

TEST(EngineInput, APreparationHasNoKey) {
  // An empty request with a keyless signatory must still succeed, giving the Legacy level with no
  // timestamp URL and no revocation function.
  auto d = signing::EngineInput({}, Who(false), kWhen);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->Signer.Key, nullptr);
  EXPECT_EQ(d->Level, pdfsign::sign::Level::Legacy);
  EXPECT_TRUE(d->Embed.TSA.URL.empty());
  EXPECT_FALSE(d->Embed.RevocationFunction);
}

// The date in the drawing is the signature's own date, not a second reading
// of the clock.
TEST(EngineInput, DrawsTheSigningTime) {
  auto fonts = appearance::LoadFontSet();
  ASSERT_TRUE(fonts);
  // Returns the drawn content for a given time, or an empty string when EngineInput fails, so the
  // comparisons still run after the error is reported.
  auto at = [&](const common::ZonedTime& when) {
    auto d = signing::EngineInput({}, Who(false), when);
    EXPECT_TRUE(d) << d.error().text();
    return d ? d->Appearance.VectorContent : std::string();
  };
  EXPECT_EQ(at(kWhen), appearance::BuildAt("Ion Popescu", kWhen, *fonts, 210, 70));
  // Shifting the time by one day must change the drawing, so the content depends on the time
  // passed in.
  EXPECT_NE(at(kWhen), at({kWhen.Time + 24h, kWhen.Offset}));
}

// What it builds is enough for the engine: a document signs with it and
// carries the given date.
TEST(EngineInput, SignsADocument) {
  signing::Request req;
  req.Reason = "aprobat";
  auto d = signing::EngineInput(req, Who(true), kWhen);
  ASSERT_TRUE(d) << d.error().text();
  // The update is appended at the end of this unsigned PDF, hence the offset equal to its size.
  auto pdf = std::make_shared<const std::string>(testpdfs::Make());
  auto reader = pdfsign::sign::PdfReader::Open(pdf);
  ASSERT_TRUE(reader) << reader.error().text();
  // The whole input is moved into SignedUpdate, so d is not used afterwards.
  auto update = pdfsign::sign::SignedUpdate(*pdf, **reader, static_cast<int64_t>(pdf->size()), std::move(*d));
  ASSERT_TRUE(update) << update.error().text();
  // The /M entry is in local time: 14:30:05 UTC plus the two-hour offset is written as 16:30:05
  // with +02'00'.
  EXPECT_NE(update->find("/M (D:20260301163005+02'00')"), std::string::npos);
  EXPECT_NE(update->find("/Reason (aprobat)"), std::string::npos);
}

}  // namespace
