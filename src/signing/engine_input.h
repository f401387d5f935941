// The one place the signing engine's input is put together, for the local
// API and the tunnel alike: the appearance drawn with the built-in fonts for
// the signer's name and the signing time, the placement, the chain, the
// revocation source and the timestamp authority.
#pragma once

#include <memory>
#include <vector>

#include "common/crypto.h"
#include "common/error.h"
#include "common/zoned_time.h"
#include "pdfsign/revocation/revocation.h"
#include "pdfsign/sign/sign.h"
#include "signing/request.h"

namespace signing {

// Who signs: the certificate, the chain embedded with it, the key (null
// when the document is only being prepared) and where revocation data comes
// from (null: none is embedded).
struct Signatory {
  common::Certificate Certificate;
  std::vector<common::Certificate> Chain;
  std::shared_ptr<common::Signer> Key;
  pdfsign::revocation::RevocationFunction Revocation;
};

// An approval signature by who, named after the certificate's common name,
// with req's reason, level, timestamp authority and placement, dated and
// drawn at when (the same instant in the dictionary and in the drawing).
// The SHA-256 digest; no stage observer. Fails only when the built-in fonts
// cannot be loaded, with that error as it is, for the door to word.
[[nodiscard]] common::Result<pdfsign::sign::SignData> EngineInput(const Request& req, const Signatory& who,
                                                                  const common::ZonedTime& when);

}  // namespace signing
