// Baseline levels end to end: signatures made at each level against a real
// timestamp authority and real revocation sources on loopback, measured by
// the agent's own reader and accepted, every signature of the file, by the
// independent validators.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "helpers.h"
#include "ocsp_tsa/ocsp_tsa.h"
#include "pdfs/pdfs.h"
#include "pkcs7/pkcs7.h"

namespace pdfsign::sign {
namespace {

class Levels : public signtest::LongTermSuite<2048> {
 protected:
  static SignData Data(Level level) {
    SignData d;
    d.Level = level;
    d.Signature.CertType = ApprovalSignature;
    d.Signature.Info.Name = "Ion Popescu";
    d.Signature.Info.Date = SignTime::Now();
    d.Signer.Key = env->pki.leaf.Signer();
    d.Signer.Certificate = env->pki.leaf.cert;
    d.Embed.CertificateChains = {env->pki.Chain()};
    if (level >= Level::BT) d.Embed.TSA.URL = env->pki.TSAURL();
    return d;
  }
};

const pkcs7::ObjectIdentifier kSigningCertificateV2{1, 2, 840, 113549, 1, 9, 16, 2, 47};

TEST_F(Levels, BasicLevelsAreReachedAndKeepTheirRules) {
  for (Level level : {Level::BB, Level::BT}) {
    SCOPED_TRACE(LevelName(level));
    const std::string input = testpdfs::Make();
    auto out = signtest::SignBytes(input, Data(level));
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(env->check.All(input, *out), "");
    EXPECT_NE(out->find("/SubFilter /ETSI.CAdES.detached"), std::string::npos);
    EXPECT_NE(out->find(" /M (D:"), std::string::npos);

    auto cms = pkcs7::Parse(signcheck::LastCMS(*out));
    ASSERT_TRUE(cms);
    const auto& si = cms->Signers.at(0);
    bool found = false;
    si.FindSignedAttribute(pkcs7::OIDAttributeSigningTime, &found);
    EXPECT_FALSE(found) << "signing time in the CMS";
    si.FindSignedAttribute(kSigningCertificateV2, &found);
    EXPECT_TRUE(found) << "no signing-certificate-v2";
    si.FindSignedAttribute(pdfsign::revocation::OIDRevocationInfoArchival, &found);
    EXPECT_FALSE(found) << "revocation data inside the CMS";

    auto report = MeasureLevels(*out, level);
    ASSERT_TRUE(report) << report.error().text();
    ASSERT_NE(report->Newest(), nullptr);
    EXPECT_EQ(report->Newest()->Reached, level);
    EXPECT_TRUE(report->Newest()->Missing.empty());
  }
}

TEST_F(Levels, TimestampedLevelsNeedAnAuthority) {
  auto d = Data(Level::BT);
  d.Embed.TSA.URL.clear();
  auto out = signtest::SignBytes(testpdfs::Make(), d);
  ASSERT_FALSE(out);
  EXPECT_TRUE(common::IsKind(out.error(), common::ErrorKind::InvalidArgument));
  EXPECT_EQ(out.error().text(), "level B-T needs a timestamp authority");
}

TEST_F(Levels, TheReaderDoesNotTakeTheLegacyFormForABaselineSignature) {
  auto d = Data(Level::BT);
  d.Level = Level::Legacy;
  auto out = signtest::SignBytes(testpdfs::Make(), d);
  ASSERT_TRUE(out) << out.error().text();
  auto report = MeasureLevels(*out, Level::BB);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Newest()->Reached, Level::Legacy);
  EXPECT_EQ(report->Newest()->Missing, std::vector<std::string>{"the SubFilter ETSI.CAdES.detached"});
}

}  // namespace
}  // namespace pdfsign::sign

namespace pdfsign::sign {
namespace {

// Signs input at level through the public entry points, the way the local
// API does: the signature, then the long-term updates.
common::Result<std::string> SignAt(const std::string& input, Level level, SignData d,
                                   fetch::ValidationCollector* collector = nullptr) {
  auto first = signtest::SignBytes(input, d);
  if (!first) return first;
  ExtendData x;
  x.Target = level;
  x.TSA = d.Embed.TSA;
  if (collector != nullptr) {
    x.Collect = [collector](const auto& starts, const auto& pool) { return collector->Collect(starts, pool); };
  }
  auto more = Extend(*first, x);
  if (!more) return common::Fail(more.error());
  return *first + *more;
}

TEST_F(Levels, LongTermLevelsAreReachedAndEverySignatureStaysValid) {
  for (Level level : {Level::BLT, Level::BLTA}) {
    SCOPED_TRACE(LevelName(level));
    const std::string input = testpdfs::Make();
    fetch::ValidationCollector collector;
    auto out = SignAt(input, level, Data(level), &collector);
    ASSERT_TRUE(out) << out.error().text();
    if (const char* keep = std::getenv("CHIPKEY_KEEP_LT")) testsupport::WriteFile(std::string(keep) + std::string(LevelName(level)) + ".pdf", *out);
    auto report = MeasureLevels(*out, level);
    ASSERT_TRUE(report) << report.error().text();
    ASSERT_NE(report->Newest(), nullptr);
    EXPECT_EQ(report->Newest()->Reached, level);
    EXPECT_EQ(report->Newest()->Missing, std::vector<std::string>{});
    // The signer's and the authority's certificates ask OCSP; the
    // authority's responder has no nocheck, so its status comes from a CRL,
    // as do the intermediates'.
    EXPECT_EQ(collector.OCSPRequests(), 2);
    EXPECT_EQ(env->check.Every(*out, 1, level == Level::BLTA ? 1 : 0), "");
  }
}

}  // namespace
}  // namespace pdfsign::sign

namespace pdfsign::sign {
namespace {

// What the reader says when the data cannot be had, and when it has been
// had from CRLs only.
TEST_F(Levels, WhatIsMissingIsNamedAndCRLsServeWhereNoResponderIs) {
  struct Case {
    const char* what;
    std::function<void(ocsp_tsa::LongTermPKI&, SignData&)> setUp;
    Level reached;
    std::vector<std::string> missing;
    int ocspRequests;
  };
  const Case cases[] = {
      {"signer's responder and CRL down",
       [](ocsp_tsa::LongTermPKI& p, SignData&) { p.SignerRevocationDown(); }, Level::BT,
       {"revocation data for \"Ion Popescu\""}, 2},
      {"revoked signer",
       [](ocsp_tsa::LongTermPKI& p, SignData& d) {
         d.Signer.Key = p.revokedLeaf.Signer();
         d.Signer.Certificate = p.revokedLeaf.cert;
         d.Embed.CertificateChains = {p.RevokedChain()};
       },
       Level::BT, {"\"Maria Revocata\" is revoked"}, 2},
      {"CRL-only CA",
       [](ocsp_tsa::LongTermPKI& p, SignData& d) {
         d.Signer.Key = p.crlOnlyLeaf.Signer();
         d.Signer.Certificate = p.crlOnlyLeaf.cert;
         d.Embed.CertificateChains = {p.CRLOnlyChain()};
       },
       Level::BLT, {}, 1},
      {"chain without its root",
       [](ocsp_tsa::LongTermPKI& p, SignData& d) { d.Embed.CertificateChains = {{p.leaf.cert}}; }, Level::BT,
       {"the issuer of \"Ion Popescu\" up to a trust anchor"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ocsp_tsa::LongTermPKI pki(1024);
    SignData d;
    d.Level = Level::BLT;
    d.Signature.CertType = ApprovalSignature;
    d.Signature.Info.Date = SignTime::Now();
    d.Signer.Key = pki.leaf.Signer();
    d.Signer.Certificate = pki.leaf.cert;
    d.Embed.CertificateChains = {pki.Chain()};
    d.Embed.TSA.URL = pki.TSAURL();
    c.setUp(pki, d);
    fetch::ValidationCollector collector;
    auto out = SignAt(testpdfs::Make(), Level::BLT, d, &collector);
    ASSERT_TRUE(out) << out.error().text();
    auto report = MeasureLevels(*out, Level::BLT);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->Newest()->Reached, c.reached);
    EXPECT_EQ(report->Newest()->Missing, c.missing);
    EXPECT_EQ(collector.OCSPRequests(), c.ocspRequests);
  }
}

// Every stream of the document's DSS, by kind.
std::map<std::string, std::vector<std::string>> DSSStreams(const std::string& pdf) {
  std::map<std::string, std::vector<std::string>> out;
  auto reader = PdfReader::Open(pdf);
  if (!reader) throw std::runtime_error(reader.error().text());
  QPDFObjectHandle dss = (*reader)->Trailer().getKey("/Root").getKey("/DSS");
  for (const char* key : {"/Certs", "/OCSPs", "/CRLs"}) {
    for (auto& s : dss.getKey(key).aitems()) {
      auto data = s.getStreamData(qpdf_dl_generalized);
      out[key].emplace_back(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
    }
  }
  return out;
}

TEST_F(Levels, RenewingAnLTAFileKeepsEverySignatureAndStoresEachItemOnce) {
  const std::string input = testpdfs::Make();
  auto once = SignAt(input, Level::BLTA, Data(Level::BLTA));
  ASSERT_TRUE(once) << once.error().text();
  ExtendData x;
  x.Target = Level::BLTA;
  x.TSA.URL = env->pki.TSAURL();
  auto more = Extend(*once, x);
  ASSERT_TRUE(more) << more.error().text();
  const std::string twice = *once + *more;
  auto report = MeasureLevels(twice, Level::BLTA);
  ASSERT_TRUE(report) << report.error().text();
  ASSERT_EQ(report->Signatures.size(), 3u);
  EXPECT_EQ(report->Newest()->Reached, Level::BLTA);
  EXPECT_EQ(env->check.Every(twice, 1, 2), "");
  for (const auto& [key, items] : DSSStreams(twice)) {
    SCOPED_TRACE(key);
    std::set<std::string> distinct(items.begin(), items.end());
    EXPECT_EQ(distinct.size(), items.size());
  }
  // The VRI has one entry per signature and timestamp, keyed by the SHA-1
  // of its whole /Contents.
  auto reader = PdfReader::Open(twice);
  ASSERT_TRUE(reader);
  auto vri = (*reader)->Trailer().getKey("/Root").getKey("/DSS").getKey("/VRI");
  EXPECT_EQ(vri.getKeys().size(), 2u);  // the signature and the first document timestamp
  for (const auto& key : vri.getKeys()) {
    EXPECT_EQ(key.size(), 41u) << key;
    EXPECT_EQ(key.find_first_not_of("/0123456789ABCDEF"), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace pdfsign::sign

namespace pdfsign::sign {
namespace {

// A DSS whose OCSP responses were produced before the signature timestamp
// says nothing about the keys at the time the timestamp proves: the reader
// must not count it for B-LT and must name what is missing. The file is made
// the honest way round: the responses are fetched first, the signature and
// its timestamp made a second later, then the DSS written with the older
// responses. The same steps with the responses fetched after the timestamp
// reach B-LT, so the older responses are the only difference.
TEST_F(Levels, OCSPResponsesOlderThanTheSignatureTimestampDoNotMakeBLT) {
  struct Case {
    const char* what;
    bool fetchedFirst;
    Level reached;
    std::vector<std::string> missing;
  };
  const Case cases[] = {
      {"fetched after the timestamp", false, Level::BLT, {}},
      // The authority's certificate stays covered: the DSS carries its CA's
      // CRL (fetched for the authority's responder), and CRLs are taken
      // whenever they were issued.
      {"fetched before the timestamp", true, Level::BT,
       {"revocation data newer than the signature timestamp for \"Ion Popescu\""}},
  };
  const auto& pki = env->pki;
  auto collect = [&pki] {
    fetch::ValidationCollector collector;
    return collector.Collect({pki.leaf.cert, pki.tsa.cert},
                             {pki.leaf.cert, pki.signingCA.cert, pki.tsa.cert, pki.tsaCA.cert, pki.root.cert});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<fetch::ValidationData> data;
    if (c.fetchedFirst) {
      data = collect();
      // OCSP producedAt and the timestamp's time both count whole seconds:
      // the timestamp must fall in a later second than every answer.
      const auto fetched = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
      while (std::chrono::system_clock::now() < fetched + std::chrono::seconds(1)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    auto signedDoc = signtest::SignBytes(testpdfs::Make(), Data(Level::BT));
    ASSERT_TRUE(signedDoc) << signedDoc.error().text();
    if (!data) data = collect();
    ASSERT_EQ(data->OCSPs.size(), 2u);
    ASSERT_EQ(data->Missing, std::vector<std::string>{});

    ExtendData x;
    x.Target = Level::BLT;
    x.Collect = [&data](const auto&, const auto&) { return *data; };
    auto more = Extend(*signedDoc, x);
    ASSERT_TRUE(more) << more.error().text();
    const std::string out = *signedDoc + *more;
    // The responses written are the ones fetched.
    const auto stored = DSSStreams(out)["/OCSPs"];
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()),
              std::set<std::string>(data->OCSPs.begin(), data->OCSPs.end()));

    auto report = MeasureLevels(out, Level::BLT);
    ASSERT_TRUE(report) << report.error().text();
    ASSERT_NE(report->Newest(), nullptr);
    EXPECT_EQ(report->Newest()->Reached, c.reached);
    EXPECT_EQ(report->Newest()->Missing, c.missing);
  }
}

}  // namespace
}  // namespace pdfsign::sign
