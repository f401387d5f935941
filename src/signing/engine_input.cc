/*
 * Builds the signing engine's input for one approval signature. It loads the built-in fonts, draws
 * the appearance for the certificate's common name at the given time, and fills the dictionary,
 * signer, embedded chain, revocation source, timestamp authority and placement from the request
 * and the signatory.
 */
#include "signing/engine_input.h"

#include <chrono>

#include "appearance/appearance.h"
#include "appearance/font_set.h"

namespace signing {

common::Result<pdfsign::sign::SignData> EngineInput(const Request& req, const Signatory& who,
                                                    const common::ZonedTime& when) {
  auto fonts = appearance::LoadFontSet();
  if (!fonts) return common::Fail(fonts.error());
  const std::string name = who.Certificate.CommonName();
  std::string content = appearance::BuildAt(name, when, *fonts, kBoxWidth, kBoxHeight);

  pdfsign::sign::SignData d;
  d.Signature.CertType = pdfsign::sign::ApprovalSignature;
  d.Signature.Info.Name = name;
  d.Signature.Info.Reason = req.Reason;
  // The zone offset is truncated to whole minutes for the signature's date.
  d.Signature.Info.Date =
      pdfsign::sign::SignTime::At(when.Time, std::chrono::duration_cast<std::chrono::minutes>(when.Offset));
  d.Level = req.Level;
  d.Signer.DigestAlgorithm = common::Hash::SHA256;
  d.Signer.Key = who.Key;
  d.Signer.Certificate = who.Certificate;
  d.Embed.CertificateChains = {who.Chain};
  d.Embed.RevocationFunction = who.Revocation;
  d.Embed.TSA = req.TSA;
  d.Appearance.Visible = true;
  d.Appearance.Page = req.Place.Page;
  d.Appearance.Rect = req.Place.Rect;
  // Only the displayed size is scaled: a Scale of 2 shows twice kBoxWidth by twice kBoxHeight on
  // the page, while VectorBBox below stays at the unscaled box the drawing was laid out in.
  d.Appearance.DefaultSize = {kBoxWidth * req.Place.Scale, kBoxHeight * req.Place.Scale};
  d.Appearance.VectorContent = std::move(content);
  // The font programs are the ones built into the program, valid for its
  // whole life; the glyph tables are copied after the layout filled them.
  d.Appearance.VectorFonts =
      pdfsign::sign::VectorFontSet{fonts->RegularTTF, fonts->BoldTTF, fonts->UsedRegular, fonts->UsedBold};
  d.Appearance.VectorBBox = {kBoxWidth, kBoxHeight};
  return d;
}

}  // namespace signing
