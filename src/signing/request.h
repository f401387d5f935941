// What a door asks the signing service for, whatever the transport: where
// the visible signature goes, the reason it gives, the level and timestamp
// authority, and which certificate must sign.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "appearance/appearance.h"
#include "pdfsign/sign/sign.h"

namespace signing {

// The box the appearance is drawn for; Placement::Scale multiplies it.
inline constexpr double kBoxWidth = appearance::kDefaultWidth;
inline constexpr double kBoxHeight = appearance::kDefaultHeight;

// The visible signature's page (counted from 1) and rectangle in the page's
// own coordinates. Without a rectangle the engine places a box of
// kBoxWidth × kBoxHeight times Scale at the bottom right of the page as the
// reader sees it.
struct Placement {
  uint32_t Page = 1;
  std::optional<pdfsign::sign::Rectangle> Rect;
  double Scale = 1;
};

struct Request {
  Placement Place;
  std::string Reason;
  // Legacy keeps the historical PKCS#7 form; see pdfsign::sign::SignData.
  pdfsign::sign::Level Level = pdfsign::sign::Level::Legacy;
  // No URL: no timestamp.
  pdfsign::sign::TSA TSA;
  // Lowercase hexadecimal certificate fingerprint that must sign; empty
  // when any selected certificate may.
  std::string ExpectedCertSHA256;
};

}  // namespace signing
