/*
 * Builds the shared fixtures for the signing tests: one test PKI, made on first use and kept for
 * the whole process, validators that trust its root, and signing options over its leaf key.
 * VisibleData starts from ApprovalData and adds a drawn appearance. SignBytes opens the input with
 * the reader and signs it, giving the output bytes or the error.
 */
#include "helpers.h"

#include <sstream>
#include <stdexcept>

#include "appearance/appearance.h"

namespace signtest {

const testsupport::TestPKI& PKI() {
  // A function-local static, so the slow key generation runs once, on the first call, and every
  // later call returns the same PKI.
  static const testsupport::TestPKI pki = testsupport::TestPKI::Create();
  return pki;
}

const signcheck::Validators& Check() {
  // Calling PKI() here makes sure the PKI exists before the validators take its root certificate
  // as their trust anchor.
  static const signcheck::Validators check(PKI().root.certPEM);
  return check;
}

pdfsign::sign::SignData ApprovalData() {
  const auto& pki = PKI();
  pdfsign::sign::SignData d;
  d.Signature.CertType = pdfsign::sign::ApprovalSignature;
  d.Signature.Info.Name = pki.leaf.cert.CommonName();
  d.Signature.Info.Reason = "Aprobare";
  d.Signature.Info.Location = "București";
  d.Signature.Info.Date = pdfsign::sign::SignTime::Now();
  d.Signer.Key = pki.leaf.Signer();
  d.Signer.DigestAlgorithm = common::Hash::SHA256;
  d.Signer.Certificate = pki.leaf.cert;
  d.Embed.CertificateChains = {{pki.leaf.cert, pki.intermediate.cert, pki.root.cert}};
  return d;
}

pdfsign::sign::SignData VisibleData(const std::string& name, uint32_t page) {
  auto d = ApprovalData();
  auto fonts = appearance::LoadFontSet();
  if (!fonts) throw std::runtime_error("fonts: " + fonts.error().text());
  d.Appearance.Visible = true;
  d.Appearance.Page = page;
  // The rectangle runs from 300 to 510 across and from 80 to 150 up, so it is 210 × 70, the same
  // as VectorBBox below.
  d.Appearance.Rect = pdfsign::sign::Rectangle{300, 80, 510, 150};
  d.Appearance.VectorContent = appearance::Build(name, *fonts);
  d.Appearance.VectorFonts =
      pdfsign::sign::VectorFontSet{fonts->RegularTTF, fonts->BoldTTF, fonts->UsedRegular, fonts->UsedBold};
  d.Appearance.VectorBBox = {210, 70};
  return d;
}

common::Result<std::string> SignBytes(const std::string& input, pdfsign::sign::SignData data) {
  auto reader = pdfsign::sign::PdfReader::Open(input);
  if (!reader) return common::Fail(reader.error());
  std::ostringstream out;
  const std::string& in = (*reader)->Data();
  // Sign is given the reader's own copy of the bytes, their length as int64_t, and the options
  // moved in. The ostringstream gathers what is written, which is returned only when the status is
  // ok.
  if (auto st = pdfsign::sign::Sign(in, out, **reader, static_cast<int64_t>(in.size()), std::move(data)); !st) {
    return common::Fail(st.error());
  }
  return out.str();
}

}  // namespace signtest
