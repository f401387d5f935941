// The token-backed two-phase signer: HashToSign prepares a PDF (signature
// field, appearance, placeholder, signing time) and keeps the prepared state
// on disk under a key bound to the document, the certificate and the
// placement; Sign completes that same preparation once, with a signature made
// by the token. The cache directory is a signing::PreparedStore (its files
// are described there); a state is consumed while Sign completes it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.h"
#include "common/error.h"
#include "common/zoned_time.h"
#include "pdfsign/revocation/revocation.h"
#include "pdfsign/sign/sign.h"
#include "relay/signer.h"
#include "signing/prepared_store.h"

namespace relay {

// Prepared states older than this are removed when a signer is built.
inline constexpr std::chrono::hours kPreparedCacheTTL{7 * 24};

// What prepared states may hold on disk together. A preparation is the
// whole document in base64 and the portal may prepare without ever signing.
inline constexpr size_t kPreparedMaxCount = 500;
inline constexpr uint64_t kPreparedMaxBytes = uint64_t{2} << 30;

struct RealSignerOptions {
  // Age past which construction removes a cache entry; tests set it small.
  std::chrono::seconds cacheTTL = kPreparedCacheTTL;
  // After each new preparation, the oldest states go until both hold (the
  // new one stays); tests set them small.
  size_t maxPrepared = kPreparedMaxCount;
  uint64_t maxPreparedBytes = kPreparedMaxBytes;
  // The signing time of a preparation and of a completion (the local time
  // by default); tests fix it.
  std::function<common::ZonedTime()> clock = common::ZonedTime::Now;
};

class RealSigner : public Signer {
 public:
  RealSigner(const RealSigner&) = delete;
  RealSigner& operator=(const RealSigner&) = delete;

  [[nodiscard]] common::Result<std::string> HashToSign(std::string_view pdf, const SignPayload& p) override;
  [[nodiscard]] common::Result<std::string> Sign(std::string_view pdf, const SignPayload& p,
                                                 std::string_view approvedDigest) override;

  // 64 lowercase hexadecimal characters; see relay::CertFingerprint.
  std::string CertFingerprint() const;

  // SHA-256 over the PDF, the SHA-256 of the certificate and the placement
  // as received (page, corner to three decimals, scale to four, reason).
  std::string cacheKey(std::string_view pdf, const SignPayload& p) const;
  std::filesystem::path cachePath(const std::string& key) const;

 private:
  friend common::Result<std::shared_ptr<RealSigner>> NewRealSigner(
      std::shared_ptr<common::Signer>, common::Certificate, std::vector<common::Certificate>,
      pdfsign::revocation::RevocationFunction, std::filesystem::path, RealSignerOptions);
  RealSigner() = default;

  common::Status checkExpectedCert(const SignPayload& p) const;
  common::Result<pdfsign::sign::SignData> signData(bool withSigner, const SignPayload& p,
                                                   const common::ZonedTime& now) const;
  common::Result<pdfsign::sign::Prepared> prepare(std::string_view pdf, const SignPayload& p,
                                                  const common::ZonedTime& now) const;

  std::shared_ptr<common::Signer> signer_;
  common::Certificate cert_;
  std::vector<common::Certificate> chain_;
  pdfsign::revocation::RevocationFunction revocation_;
  std::unique_ptr<signing::PreparedStore> store_;
  RealSignerOptions opts_;
  // Held for the whole of each HashToSign and Sign: one preparation or
  // completion at a time, and so one use of the token by the relay.
  std::mutex mu_;
};

// Fails without a token signer or certificate, without a cache directory, or
// when the directory (mode 0700) cannot be created; then removes cache
// entries older than opts.cacheTTL.
[[nodiscard]] common::Result<std::shared_ptr<RealSigner>> NewRealSigner(
    std::shared_ptr<common::Signer> signer, common::Certificate cert, std::vector<common::Certificate> chain,
    pdfsign::revocation::RevocationFunction revocation, std::filesystem::path cacheDir,
    RealSignerOptions opts = {});

// Lowercase hexadecimal SHA-256 over the certificate's DER subject name
// followed by its DER issuer name: a renewed certificate with the same
// subject and issuer keeps it.
std::string CertFingerprint(const common::Certificate& cert);

}  // namespace relay
