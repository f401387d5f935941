/*
 * Checks certificates and revocation evidence with OpenSSL: finds an issuer in a pool by name and
 * signature, decides whether an OCSP response or CRL speaks for a certificate, and walks chains to
 * list what validation data is missing. MissingValidationData walks breadth-first from the
 * starting certificates to self-signed anchors, as ValidationCollector::Collect does. It tests the
 * evidence with OCSPFor and CRLFor and follows delegated OCSP responders that lack
 * id-pkix-ocsp-nocheck. Each certificate is visited once by its DER, and its issuer is queued
 * after it.
 */
#include "pdfsign/revocation/validation.h"

#include <ctime>
#include <memory>
#include <set>

#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "common/text.h"

namespace pdfsign::revocation {

using Clock = std::chrono::system_clock;

namespace {

// The deleter is a type wrapping the free function, so the pointer stores no deleter and is built
// from the raw pointer alone.
template <typename T, void (*F)(T*)>
using Owned = std::unique_ptr<T, std::integral_constant<decltype(F), F>>;

std::optional<Clock::time_point> ToPoint(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // timegm reads the broken-down time as UTC; a null or unparsable time gives no value.
  return Clock::from_time_t(timegm(&tm));
}

std::string Quoted(const common::Certificate& c) { return common::Quote(c.CommonName()); }

}  // namespace

// A candidate needs the certificate's issuer name as its subject and a key that verifies the
// certificate; the first one wins. The pointer is into pool and is valid only while pool is
// unchanged.
const common::Certificate* FindIssuer(const common::Certificate& cert, const std::vector<common::Certificate>& pool) {
  for (const auto& candidate : pool) {
    if (X509_NAME_cmp(X509_get_subject_name(candidate.x509()), X509_get_issuer_name(cert.x509())) != 0) continue;
    common::PublicKey key = candidate.publicKey();
    if (key && X509_verify(cert.x509(), key.get()) == 1) return &candidate;
  }
  return nullptr;
}

// The same name and signature test as FindIssuer, applied to the certificate against itself.
bool IsSelfSigned(const common::Certificate& cert) {
  if (X509_NAME_cmp(X509_get_subject_name(cert.x509()), X509_get_issuer_name(cert.x509())) != 0) return false;
  common::PublicKey key = cert.publicKey();
  return key && X509_verify(cert.x509(), key.get()) == 1;
}

bool HasOCSPNoCheck(const common::Certificate& cert) {
  return X509_get_ext_by_NID(cert.x509(), NID_id_pkix_OCSP_noCheck, -1) >= 0;
}

std::optional<OCSPAnswer> OCSPFor(const std::string& der, const common::Certificate& cert,
                                  const common::Certificate& issuer) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Owned<OCSP_RESPONSE, OCSP_RESPONSE_free> resp(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
  if (!resp || OCSP_response_status(resp.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) return std::nullopt;
  Owned<OCSP_BASICRESP, OCSP_BASICRESP_free> basic(OCSP_response_get1_basic(resp.get()));
  if (!basic) return std::nullopt;

  // The answer must concern cert, under whichever hash its identifier uses.
  int index = -1;
  // Each entry's own hash rebuilds cert's identifier: an entry using SHA-256 is compared with a
  // SHA-256 identifier, and an entry whose algorithm OpenSSL cannot look up is skipped.
  for (int i = 0; i < OCSP_resp_count(basic.get()) && index < 0; i++) {
    const OCSP_CERTID* id = OCSP_SINGLERESP_get0_id(OCSP_resp_get0(basic.get(), i));
    ASN1_OBJECT* alg = nullptr;
    OCSP_id_get0_info(nullptr, &alg, nullptr, nullptr, const_cast<OCSP_CERTID*>(id));
    const EVP_MD* md = alg != nullptr ? EVP_get_digestbyobj(alg) : nullptr;
    if (md == nullptr) continue;
    Owned<OCSP_CERTID, OCSP_CERTID_free> mine(OCSP_cert_to_id(md, cert.x509(), issuer.x509()));
    if (mine && OCSP_id_cmp(mine.get(), id) == 0) index = i;
  }
  if (index < 0) return std::nullopt;

  // Signed by the issuer, or by a responder it certified for OCSP signing.
  Owned<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), issuer.x509());
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  STACK_OF(X509)* certs = sk_X509_new_null();
  sk_X509_push(certs, issuer.x509());
  const bool ok = OCSP_basic_verify(basic.get(), certs, store.get(), 0) > 0;
  sk_X509_free(certs);
  if (!ok) return std::nullopt;

  OCSPAnswer a;
  X509* signer = nullptr;
  // A responder is recorded only when the signer is a certificate other than issuer; get0 lends
  // the pointer, so a reference is added before it is wrapped.
  if (OCSP_resp_get0_signer(basic.get(), &signer, nullptr) == 1 && signer != nullptr &&
      X509_cmp(signer, issuer.x509()) != 0) {
    X509_up_ref(signer);
    a.responder = common::Certificate::FromX509(signer);
  }
  int reason = 0;
  ASN1_GENERALIZEDTIME *revoked = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
  const int status = OCSP_single_get0_status(OCSP_resp_get0(basic.get(), index), &reason, &revoked, &thisUpdate,
                                             &nextUpdate);
  // An unknown status gives no answer, so such a response never covers cert.
  if (status != V_OCSP_CERTSTATUS_GOOD && status != V_OCSP_CERTSTATUS_REVOKED) return std::nullopt;
  a.revoked = status == V_OCSP_CERTSTATUS_REVOKED;
  auto produced = ToPoint(OCSP_resp_get0_produced_at(basic.get()));
  if (!produced) return std::nullopt;
  a.producedAt = *produced;
  return a;
}

std::optional<bool> CRLFor(const std::string& der, const common::Certificate& cert, const common::Certificate& issuer) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Owned<X509_CRL, X509_CRL_free> crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
  if (!crl) return std::nullopt;
  // The list must name issuer as its issuer and verify under issuer's key; otherwise it says
  // nothing about cert.
  if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_subject_name(issuer.x509())) != 0) return std::nullopt;
  common::PublicKey key = issuer.publicKey();
  if (!key || X509_CRL_verify(crl.get(), key.get()) != 1) return std::nullopt;
  X509_REVOKED* entry = nullptr;
  // true when cert is listed, false when the verified list omits it.
  return X509_CRL_get0_by_cert(crl.get(), &entry, cert.x509()) == 1;
}

std::vector<std::string> MissingValidationData(const std::vector<common::Certificate>& starts,
                                               const ValidationEvidence& evidence, Clock::time_point notBefore) {
  std::vector<std::string> missing;
  std::vector<common::Certificate> pool = evidence.pool;
  std::vector<common::Certificate> queue(starts.begin(), starts.end());
  std::set<std::string> done;
  // OCSP producedAt has one-second precision.
  const auto floorSecond = std::chrono::floor<std::chrono::seconds>(notBefore);
  for (size_t i = 0; i < queue.size(); i++) {
    const common::Certificate cert = queue[i];
    if (cert.empty() || !done.insert(cert.der()).second) continue;
    if (IsSelfSigned(cert)) continue;
    const common::Certificate* found = FindIssuer(cert, pool);
    if (found == nullptr) {
      missing.push_back("the issuer of " + Quoted(cert) + " up to a trust anchor");
      continue;
    }
    // Copied before pool grows, since found points into pool and push_back may move its elements.
    const common::Certificate issuer = *found;
    queue.push_back(issuer);
    bool covered = false, stale = false, revoked = false;
    for (const auto& o : evidence.ocsps) {
      auto answer = OCSPFor(o, cert, issuer);
      if (!answer) continue;
      // An answer older than the timestamp marks the certificate stale, and the next response is
      // tried.
      if (answer->producedAt < floorSecond) {
        stale = true;
        continue;
      }
      covered = true;
      revoked = revoked || answer->revoked;
      if (!answer->responder.empty()) {
        pool.push_back(answer->responder);
        if (!HasOCSPNoCheck(answer->responder)) queue.push_back(answer->responder);
      }
      // The first fresh answer decides; later responses are not read.
      break;
    }
    // CRLs are consulted only without a fresh OCSP answer, and the first one that verifies
    // decides.
    if (!covered) {
      for (const auto& c : evidence.crls) {
        auto listed = CRLFor(c, cert, issuer);
        if (!listed) continue;
        covered = true;
        revoked = revoked || *listed;
        break;
      }
    }
    // Revocation is reported ahead of missing data; stale only changes the wording when nothing
    // fresh covers the certificate.
    if (revoked) {
      missing.push_back(Quoted(cert) + " is revoked");
    } else if (!covered) {
      missing.push_back((stale ? "revocation data newer than the signature timestamp for " : "revocation data for ") +
                        Quoted(cert));
    }
  }
  return missing;
}

}  // namespace pdfsign::revocation
