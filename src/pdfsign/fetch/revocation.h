// The system's revocation callback: for each certificate of the signer's
// chain, an OCSP response (from the certificate's first responder, asked about
// it by its issuer) and a CRL (from its first distribution point), each
// fetched best-effort. Any failure is one log line; signing goes on without
// that item.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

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

// The validation data of a long-term signature, gathered for the document's
// security store: certificates, OCSP responses and CRLs, and what could not
// be found.
struct ValidationData {
  std::vector<common::Certificate> Certs;
  std::vector<std::string> OCSPs;
  std::vector<std::string> CRLs;
  std::vector<std::string> Missing;  // as pdfsign::revocation::MissingValidationData words them
};

// Gathers validation data for chains, once per certificate for the life of
// the object (one signing or extension request): each certificate from the
// starting ones up to a self-signed anchor, OCSP first (its first responder),
// its first CRL distribution point when OCSP gives no usable answer; the
// certificate of a delegated OCSP responder without id-pkix-ocsp-nocheck is
// itself followed. Issuers are looked up among the certificates given and
// those the answers carry; none is fetched. The statuses of every
// certificate whose issuer is at hand are asked for at once, each on a
// thread of its own, so a request waits for its slowest source, not for
// the sum of them.
class ValidationCollector {
 public:
  ValidationData Collect(const std::vector<common::Certificate>& starts, const std::vector<common::Certificate>& pool);
  // How many OCSP requests and CRL downloads this collector made.
  int OCSPRequests() const { return ocspRequests_; }
  int CRLRequests() const { return crlRequests_; }

 private:
  struct Status {
    std::string ocsp;  // the answer used, or ""
    std::string crl;   // the CRL used, or ""
    common::Certificate responder;
  };
  // A status and the requests asking for it took.
  struct Fetched {
    Status status;
    int ocspRequests = 0;
    int crlRequests = 0;
  };
  static Fetched Fetch(const common::Certificate& cert, const common::Certificate& issuer);
  // Asks at once for the statuses not known yet of the certificates on the
  // chains from starts whose issuers are in pool.
  void Prefetch(const std::vector<common::Certificate>& starts, const std::vector<common::Certificate>& pool);
  const Status& StatusOf(const common::Certificate& cert, const common::Certificate& issuer);
  std::map<std::string, Status> memo_;  // by certificate DER
  int ocspRequests_ = 0;
  int crlRequests_ = 0;
};

}  // namespace pdfsign::fetch
