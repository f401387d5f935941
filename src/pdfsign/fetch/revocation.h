// The system's revocation callback: for each certificate of the signer's
// chain, an OCSP response (from the certificate's first responder, asked about
// it by its issuer) and a CRL (from its first distribution point), each
// fetched best-effort. Any failure is one log line; signing goes on without
// that item.
#pragma once

#include <chrono>
#include <cstddef>

#include "common/crypto.h"
#include "common/error.h"
#include "pdfsign/revocation/revocation.h"

namespace pdfsign::fetch {

// Per request: a responder or distribution point that does not answer within
// this time is given up.
inline constexpr std::chrono::seconds ocspFetchTimeout{5};
// Largest OCSP body read.
inline constexpr size_t maxOCSPResponseBytes = 1048576;
// Largest CRL read; bigger answers are cut off and then fail to fit the cap.
inline constexpr size_t maxCRLReadBytes = 4194304;
// CRLs larger than this are not embedded (each byte costs two in /Contents).
inline constexpr size_t maxEmbedCRLBytes = 65536;

// The exported callback (handed to the relay's two-phase signer). Always
// succeeds.
common::Status EmbedRevocationBestEffort(const common::Certificate& cert, const common::Certificate* issuer,
                                         pdfsign::revocation::InfoArchival& ia);
common::Status embedRevocationBestEffort(const common::Certificate& cert, const common::Certificate* issuer,
                                         pdfsign::revocation::InfoArchival& ia);

common::Status embedOCSPViaPost(const common::Certificate& cert, const common::Certificate& issuer,
                                pdfsign::revocation::InfoArchival& ia);
common::Status embedCRL(const common::Certificate& cert, pdfsign::revocation::InfoArchival& ia);

}  // namespace pdfsign::fetch
