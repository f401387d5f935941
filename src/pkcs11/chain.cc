/*
 * Builds a certificate chain upward from a leaf. At each step ResolveChain looks for the issuer in
 * a pool of known certificates, matching the authority key identifier to a subject key identifier
 * first and the issuer name to a subject name second. When the pool has no issuer, it downloads
 * one from the Authority Information Access addresses, and each fetched issuer joins the pool for
 * later steps. Downloads go through DownloadAndParseCert, which accepts DER, PEM or a run of DER
 * certificates. Successful downloads are kept in a process-wide cache keyed by address. The walk
 * stops at a self-signed CA, an issuer equal to the current certificate, a failed fetch, or the
 * depth or fetch cap.
 */
#include "pkcs11/chain.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "common/log.h"
#include "common/text.h"
#include "net/client.h"

namespace pkcs11 {

using common::Certificate;
using common::Errorf;
using common::Fail;

namespace {

// Issuer certificates by download address, shared by every client of the
// process. Entries are never removed.
std::shared_mutex aiaCacheMu;  // guards aiaCache
std::map<std::string, Certificate> aiaCache;

// Only a CA whose signature verifies with its own public key counts. A self-signed certificate
// without the CA mark keeps the walk going.
bool IsSelfSigned(const Certificate& c) {
  X509* x = c.x509();
  if (X509_check_ca(x) < 1) return false;
  EVP_PKEY* k = X509_get0_pubkey(x);
  bool ok = k != nullptr && X509_verify(x, k) == 1;
  // This call empties the OpenSSL error queue so later error reports don't pick up this
  // verification's failure.
  common::OpenSSLError();  // a failed verification leaves a queue entry
  return ok;
}

std::string KeyIDBytes(const ASN1_OCTET_STRING* s) {
  if (s == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// The child itself is skipped in both passes so that a self-issued certificate isn't returned as
// its own issuer.
const Certificate* FindIssuer(const Certificate& child, const std::vector<Certificate>& pool) {
  std::string aki = KeyIDBytes(X509_get0_authority_key_id(child.x509()));
  if (!aki.empty()) {
    for (const auto& c : pool) {
      if (c == child) continue;
      if (KeyIDBytes(X509_get0_subject_key_id(c.x509())) == aki) return &c;
    }
  }
  X509_NAME* issuer = X509_get_issuer_name(child.x509());
  for (const auto& c : pool) {
    if (c == child) continue;
    if (X509_NAME_cmp(X509_get_subject_name(c.x509()), issuer) == 0) return &c;
  }
  return nullptr;
}

// Addresses are tried in order, and a cache hit returns at once. If every download fails, the
// first failure is reported.
common::Result<Certificate> FetchIssuerViaAIA(const Certificate& cert) {
  std::vector<std::string> urls = CAIssuerURLs(cert);
  if (urls.empty()) return Fail("no AIA IssuingCertificateURL");
  std::optional<common::Error> first;
  for (const auto& url : urls) {
    {
      std::shared_lock lock(aiaCacheMu);
      // The shared lock is released before downloading, so two threads may fetch the same address.
      // In that case the later write replaces the earlier one.
      if (auto it = aiaCache.find(url); it != aiaCache.end()) return it->second;
    }
    auto got = DownloadAndParseCert(url);
    if (got) {
      {
        std::unique_lock lock(aiaCacheMu);
        aiaCache[url] = *got;
      }
      common::log::Printf("[pkcs11] AIA fetched {} (subject={})", common::Quote(url),
                          common::Quote(got->CommonName()));
      return got;
    }
    if (!first) first = Errorf("{}: {}", url, common::W(got.error()));
  }
  return Fail(*first);
}

}  // namespace

// Only caIssuers entries whose location is a URI are collected, in extension order. A certificate
// without the extension yields an empty list.
std::vector<std::string> CAIssuerURLs(const Certificate& cert) {
  std::vector<std::string> out;
  auto* aia = static_cast<AUTHORITY_INFO_ACCESS*>(
      X509_get_ext_d2i(cert.x509(), NID_info_access, nullptr, nullptr));
  if (aia == nullptr) return out;
  for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(aia); i++) {
    ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia, i);
    if (OBJ_obj2nid(ad->method) != NID_ad_ca_issuers || ad->location->type != GEN_URI) continue;
    const ASN1_IA5STRING* uri = ad->location->d.uniformResourceIdentifier;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                     static_cast<size_t>(ASN1_STRING_length(uri)));
  }
  AUTHORITY_INFO_ACCESS_free(aia);
  return out;
}

common::Result<Certificate> ParseDownloadedCert(const std::string& body) {
  // Formats are tried in order: plain DER, then the first PEM block, then back-to-back DER
  // certificates.
  if (auto c = Certificate::ParseDER(body)) return c;

  BIO* bio = BIO_new_mem_buf(body.data(), static_cast<int>(body.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  bool havePEM = PEM_read_bio(bio, &name, &header, &data, &len) == 1;
  BIO_free(bio);
  std::optional<Certificate> fromPEM;
  if (havePEM) {
    // The PEM block's type name is not checked; any block whose data parses as a DER certificate
    // is accepted.
    if (auto c = Certificate::ParseDER(std::string_view(reinterpret_cast<char*>(data), static_cast<size_t>(len)))) {
      fromPEM = *c;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  common::OpenSSLError();
  if (fromPEM) return *fromPEM;

  // A run of DER certificates back to back: every one must parse.
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const auto* end = p + body.size();
  std::optional<Certificate> firstOfMany;
  // An empty body starts with allParsed false, so it is rejected.
  bool allParsed = p != end;
  while (p < end) {
    // d2i_X509 advances p past each parsed certificate. Any leftover bytes that don't parse fail
    // the whole body.
    X509* x = d2i_X509(nullptr, &p, end - p);
    if (x == nullptr) {
      allParsed = false;
      break;
    }
    Certificate c = Certificate::FromX509(x);
    if (!firstOfMany) firstOfMany = c;
  }
  common::OpenSSLError();
  if (allParsed && firstOfMany) return *firstOfMany;
  return Fail("response is not a parseable certificate");
}

common::Result<Certificate> DownloadAndParseCert(const std::string& url) {
  auto client = net::Client::Create();
  if (!client) return Fail("http client unavailable");
  // The address comes from a certificate: the client fetches only web
  // addresses, also after redirects. Only the first kAIAMaxBytes are read.
  auto answer = client->Fetch({.url = url}, {.connect = std::chrono::milliseconds(kAIAFetchTimeoutMs),
                                             .total = std::chrono::milliseconds(kAIAFetchTimeoutMs),
                                             .maxBodyBytes = kAIAMaxBytes,
                                             .maxRedirects = 10,
                                             .overCap = net::OverCap::Truncate});
  if (!answer) return Fail(Errorf("get {}: {}", common::Quote(url), common::W(answer.error())));
  // Only status 200 is accepted; any other status is reported by its number.
  if (answer->status != 200) return Fail(Errorf("http {}", answer->status));
  return ParseDownloadedCert(answer->body);
}

// The leaf always comes first, followed by issuers in order. An empty leaf gives an empty chain.
std::vector<Certificate> ResolveChain(const Certificate& leaf, std::vector<Certificate> pool) {
  std::vector<Certificate> chain;
  if (leaf.empty()) return chain;
  chain.push_back(leaf);
  Certificate current = leaf;
  int fetches = 0;
  for (size_t steps = 0;; steps++) {
    // The cap grows with the pool, since fetched issuers are appended to it. For example, a pool
    // of three allows nine steps, and each fetch allows one more.
    if (steps >= pool.size() + 6) {
      common::log::Printf("[pkcs11] ResolveChain: depth cap reached; returning {} cert(s)", chain.size());
      break;
    }
    if (IsSelfSigned(current)) break;
    Certificate issuer;
    if (const Certificate* found = FindIssuer(current, pool)) {
      issuer = *found;
    } else {
      // kAIAMaxFetches limits downloads per chain, not per address; cache hits count too.
      if (fetches >= kAIAMaxFetches) {
        common::log::Printf("[pkcs11] ResolveChain: aia fetch cap ({}) reached", kAIAMaxFetches);
        break;
      }
      auto got = FetchIssuerViaAIA(current);
      if (!got) {
        common::log::Printf("[pkcs11] ResolveChain: AIA fetch failed for subject={}: {}",
                            common::Quote(current.CommonName()), got.error());
        break;
      }
      issuer = *got;
      pool.push_back(issuer);
      fetches++;
    }
    if (issuer == current) break;
    chain.push_back(issuer);
    current = issuer;
  }
  return chain;
}

}  // namespace pkcs11
