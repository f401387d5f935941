// The PAdES baseline levels (ETSI EN 319 142-1) a signature can be made at,
// and the reader that tells which level each signature of a document
// actually reaches. Levels are measured on the written bytes, never assumed
// from what was asked for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace pdfsign::sign {

// Legacy: the agent's historical adbe.pkcs7.detached signature, which is
// not a PAdES baseline signature; the rest in increasing order.
enum class Level { Legacy, BB, BT, BLT, BLTA };

// "B-B", "B-T", "B-LT", "B-LTA"; "none" for Legacy.
std::string_view LevelName(Level l);
// The inverse for the four baseline names; anything else is nullopt.
std::optional<Level> ParseLevel(std::string_view name);

// One signature (or document timestamp) of a document.
struct SignatureLevel {
  int64_t ContentsOffset = 0;  // where its /Contents string begins
  bool DocumentTimestamp = false;
  // The highest level whose every rule holds (Legacy when not even B-B).
  Level Reached = Level::Legacy;
  // What keeps the signature from the level it was measured against, one
  // short English text per item ("revocation data for \"Ion Popescu\"").
  std::vector<std::string> Missing;
};

struct LevelReport {
  // Signatures in the order they were made (document timestamps included).
  std::vector<SignatureLevel> Signatures;
  // The lowest level among the signatures that are not document timestamps
  // (Legacy when there are none).
  Level Lowest() const;
  // The last signature that is not a document timestamp, or null.
  const SignatureLevel* Newest() const;
};

// Measures every signature of pdf. Missing lists what stands between each
// signature and target (empty when it reaches target).
common::Result<LevelReport> MeasureLevels(std::string_view pdf, Level target = Level::BLTA);

}  // namespace pdfsign::sign
