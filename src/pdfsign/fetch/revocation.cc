/*
 * Fetches OCSP responses and CRLs over HTTP and either appends them to a signature's revocation
 * record or gathers them as long-term validation data. The embed functions serve the signing
 * callback: each source is tried once, each failure becomes a log line, and the callback reports
 * success. ValidationCollector walks each chain from the starting certificates up to a self-signed
 * anchor. Prefetch asks for statuses in parallel, and Collect then reads them back in chain order
 * through StatusOf. memo_, keyed by certificate DER, makes each certificate asked about at most
 * once per collector. Every exchange goes through Exchange with its own client, one time limit and
 * a body cap.
 */
#include "pdfsign/fetch/revocation.h"

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <system_error>

#include <openssl/ocsp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "common/log.h"
#include "common/text.h"
#include "net/client.h"
#include "pdfsign/revocation/validation.h"

namespace pdfsign::fetch {

using common::Errorf;
using common::Fail;
using common::Result;
using common::Status;
using pdfsign::revocation::InfoArchival;

namespace {

// One HTTP exchange through a client of its own, at most limit bytes of the
// body read. The transport error comes back unchanged; the caller adds the
// context.
Result<net::Response> Exchange(const net::Request& request, size_t limit) {
  // Each call builds its own client, so concurrent calls from Prefetch's threads share none; a
  // failure to create it is passed back like a transport error.
  auto client = net::Client::Create();
  if (!client) return Fail(client.error());
  // ocspFetchTimeout of 5 s becomes 5000 ms and bounds both the connect and the whole exchange,
  // CRL downloads included.
  const std::chrono::milliseconds timeLimit(ocspFetchTimeout);
  return client->Fetch(request, {.connect = timeLimit,
                                 .total = timeLimit,
                                 .maxBodyBytes = limit,
                                 .maxRedirects = 10,
                                 .overCap = net::OverCap::Truncate});
}

// Returns the first OCSP responder URL from the certificate's Authority Information Access, or an
// empty string; X509_get1_ocsp returns a copied list that X509_email_free releases.
std::string FirstOCSPURL(const X509* cert) {
  STACK_OF(OPENSSL_STRING)* urls = X509_get1_ocsp(const_cast<X509*>(cert));
  std::string out;
  if (urls != nullptr && sk_OPENSSL_STRING_num(urls) > 0) out = sk_OPENSSL_STRING_value(urls, 0);
  X509_email_free(urls);
  return out;
}

// Returns the first URI among the full names of the CRL distribution points, or an empty string; a
// point given only relative to the issuer (type other than 0) is skipped, and the outer loop stops
// once out is set.
std::string FirstCRLURL(const X509* cert) {
  auto* points = static_cast<STACK_OF(DIST_POINT)*>(
      X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
  std::string out;
  for (int i = 0; points != nullptr && out.empty() && i < sk_DIST_POINT_num(points); ++i) {
    const DIST_POINT* dp = sk_DIST_POINT_value(points, i);
    if (dp->distpoint == nullptr || dp->distpoint->type != 0) continue;
    const GENERAL_NAMES* names = dp->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, j);
      if (gn->type == GEN_URI) {
        const ASN1_IA5STRING* uri = gn->d.uniformResourceIdentifier;
        out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                   static_cast<size_t>(ASN1_STRING_length(uri)));
        break;
      }
    }
  }
  sk_DIST_POINT_pop_free(points, DIST_POINT_free);
  return out;
}

// Builds a DER OCSPRequest holding one SHA-1 certificate identifier for cert under issuer.
Result<std::string> CreateRequest(const common::Certificate& cert, const common::Certificate& issuer) {
  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), cert.x509(), issuer.x509());
  if (id == nullptr) return Fail(common::OpenSSLError("cannot build certificate identifier"));
  OCSP_REQUEST* req = OCSP_REQUEST_new();
  // After a successful add the request owns id, so id is freed by hand only when the add fails;
  // freeing it after success would free it twice.
  if (req == nullptr || OCSP_request_add0_id(req, id) == nullptr) {
    OCSP_CERTID_free(id);
    OCSP_REQUEST_free(req);
    return Fail(common::OpenSSLError("cannot build request"));
  }
  unsigned char* buf = nullptr;
  // With buf null, i2d allocates the output; it is released once copied into the string.
  const int n = i2d_OCSP_REQUEST(req, &buf);
  OCSP_REQUEST_free(req);
  if (n <= 0) return Fail(common::OpenSSLError("cannot encode request"));
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// Checks that body is a successful OCSP response about cert, signed by its
// issuer or by a responder the issuer delegated to. The certificate status
// itself is deliberately not examined: a revoked answer is embedded too.
Status ParseResponseForCert(const std::string& body, const common::Certificate& cert,
                            const common::Certificate& issuer) {
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  std::unique_ptr<OCSP_RESPONSE, decltype(&OCSP_RESPONSE_free)> resp(
      d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(body.size())), OCSP_RESPONSE_free);
  if (!resp) return Fail(common::OpenSSLError("malformed OCSP response"));
  // d2i moves p past what it read, so any bytes left after the first response fail here.
  if (p != reinterpret_cast<const unsigned char*>(body.data()) + body.size()) {
    return Fail("trailing data after OCSP response");
  }
  const int status = OCSP_response_status(resp.get());
  if (status != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    return Fail(Errorf("OCSP response status {}", OCSP_response_status_str(status)));
  }
  std::unique_ptr<OCSP_BASICRESP, decltype(&OCSP_BASICRESP_free)> basic(OCSP_response_get1_basic(resp.get()),
                                                                       OCSP_BASICRESP_free);
  if (!basic) return Fail(common::OpenSSLError("OCSP response has no basic response"));

  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  // The issuer goes both into the store as the anchor and into certs, where OCSP_basic_verify
  // looks for the signer.
  X509_STORE_add_cert(store.get(), issuer.x509());
  // The issuer is trusted for this question only; it need not be a root.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  STACK_OF(X509)* certs = sk_X509_new_null();
  sk_X509_push(certs, issuer.x509());
  // Flags 0 keep OpenSSL's full checks: the signer must chain to the issuer and, when it is not
  // the issuer, be certified by it for OCSP signing.
  const int ok = OCSP_basic_verify(basic.get(), certs, store.get(), 0);
  sk_X509_free(certs);
  if (ok <= 0) return Fail(Errorf("bad signature on OCSP response: {}", common::OpenSSLError("verification failed")));

  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), cert.x509(), issuer.x509());
  int certStatus = 0, reason = 0;
  ASN1_GENERALIZEDTIME *revtime = nullptr, *thisupd = nullptr, *nextupd = nullptr;
  // The identifier is rebuilt with SHA-1, as in CreateRequest; a response with no entry for it
  // fails.
  const int found = id != nullptr
                        ? OCSP_resp_find_status(basic.get(), id, &certStatus, &reason, &revtime, &thisupd, &nextupd)
                        : 0;
  OCSP_CERTID_free(id);
  if (found != 1) return Fail("no response for the certificate");
  return {};
}

std::string CN(const common::Certificate& cert) { return common::Quote(cert.CommonName()); }

}  // namespace

// Asks cert's first OCSP responder about it by POST and appends the raw response to ia only after
// ParseResponseForCert accepts it; each failure carries the step that failed.
Status embedOCSPViaPost(const common::Certificate& cert, const common::Certificate& issuer, InfoArchival& ia) {
  auto request = CreateRequest(cert, issuer);
  if (!request) return Fail(Errorf("CreateRequest: {}", common::W(request.error())));
  const std::string url = FirstOCSPURL(cert.x509());
  if (auto st = net::CheckURL(url); !st) return Fail(Errorf("NewRequest {}: {}", url, common::W(st.error())));
  auto answer = Exchange({.method = net::Method::Post,
                          .url = url,
                          .headers = {"Content-Type: application/ocsp-request", "Accept: application/ocsp-response"},
                          .body = *request},
                         maxOCSPResponseBytes);
  if (!answer) return Fail(Errorf("POST {}: {}", url, common::W(answer.error())));
  // Any final status other than 200 fails, even with a body; redirects were already followed by
  // Exchange.
  if (answer->status != 200) return Fail(Errorf("POST {}: HTTP {}", url, answer->status));
  if (auto st = ParseResponseForCert(answer->body, cert, issuer); !st) {
    return Fail(Errorf("parse OCSP response ({} bytes): {}", answer->body.size(), common::W(st.error())));
  }
  common::log::Printf("[revocation] OCSP embedded for cn={} ({} bytes)", CN(cert), answer->body.size());
  return ia.AddOCSP(answer->body);
}

// Downloads the first CRL distribution point by GET and appends the bytes as they came; they are
// neither parsed nor verified here.
Status embedCRL(const common::Certificate& cert, InfoArchival& ia) {
  const std::string url = FirstCRLURL(cert.x509());
  auto answer = Exchange({.url = url}, maxCRLReadBytes);
  if (!answer) return Fail(Errorf("GET {}: {}", url, common::W(answer.error())));
  if (answer->status != 200) return Fail(Errorf("GET {}: HTTP {}", url, answer->status));
  // An oversized CRL is skipped yet reported as success: a 70000-byte list exceeds 65536 and is
  // only logged, and one over 4194304 bytes arrives cut to that size and also ends here.
  if (answer->body.size() > maxEmbedCRLBytes) {
    common::log::Printf(
        "[revocation] CRL for cn={} is {} bytes (> {} cap), skipping embed — verifiers will fetch revocation online",
        CN(cert), answer->body.size(), maxEmbedCRLBytes);
    return {};
  }
  common::log::Printf("[revocation] CRL embedded for cn={} ({} bytes)", CN(cert), answer->body.size());
  return ia.AddCRL(answer->body);
}

// OCSP is tried only with a non-empty issuer and a responder URL; CRL is tried on its own, so a
// certificate with both may get both embedded. Failures are logged, and the result is always
// success.
Status embedRevocationBestEffort(const common::Certificate& cert, const common::Certificate* issuer,
                                 InfoArchival& ia) {
  if (issuer != nullptr && !issuer->empty() && !FirstOCSPURL(cert.x509()).empty()) {
    if (auto st = embedOCSPViaPost(cert, *issuer, ia); !st) {
      common::log::Printf("[revocation] OCSP fetch failed for cn={}: {} (continuing without)", CN(cert), st.error());
    }
  }
  if (!FirstCRLURL(cert.x509()).empty()) {
    if (auto st = embedCRL(cert, ia); !st) {
      common::log::Printf("[revocation] CRL fetch failed for cn={}: {} (continuing without)", CN(cert), st.error());
    }
  }
  return {};
}

Status EmbedRevocationBestEffort(const common::Certificate& cert, const common::Certificate* issuer,
                                 InfoArchival& ia) {
  return embedRevocationBestEffort(cert, issuer, ia);
}

// Reads no member, so Prefetch can run several at once on separate threads; the request counts
// come back for the caller to add.
ValidationCollector::Fetched ValidationCollector::Fetch(const common::Certificate& cert,
                                                       const common::Certificate& issuer) {
  Fetched f;
  Status& st = f.status;
  // A URL that CheckURL rejects, or a request that cannot be built, skips OCSP without counting a
  // request.
  if (const std::string url = FirstOCSPURL(cert.x509()); !url.empty() && net::CheckURL(url)) {
    if (auto request = CreateRequest(cert, issuer)) {
      f.ocspRequests++;
      auto answer = Exchange({.method = net::Method::Post,
                              .url = url,
                              .headers = {"Content-Type: application/ocsp-request", "Accept: application/ocsp-response"},
                              .body = *request},
                             maxOCSPResponseBytes);
      if (!answer) {
        common::log::Printf("[revocation] OCSP fetch failed for cn={}: POST {}: {}", CN(cert), url, answer.error());
      } else if (answer->status != 200) {
        common::log::Printf("[revocation] OCSP fetch failed for cn={}: POST {}: HTTP {}", CN(cert), url, answer->status);
      } else if (auto parsed = revocation::OCSPFor(answer->body, cert, issuer)) {
        st.ocsp = std::move(answer->body);
        st.responder = parsed->responder;
      } else {
        common::log::Printf("[revocation] OCSP answer for cn={} does not vouch for it", CN(cert));
      }
    }
  }
  // A CRL is fetched only when no OCSP answer was kept, whether OCSP failed, was refused or was
  // never tried.
  if (st.ocsp.empty()) {
    if (const std::string url = FirstCRLURL(cert.x509()); !url.empty()) {
      f.crlRequests++;
      auto answer = Exchange({.url = url}, maxCRLReadBytes);
      if (!answer) {
        common::log::Printf("[revocation] CRL fetch failed for cn={}: GET {}: {}", CN(cert), url, answer.error());
      } else if (answer->status != 200) {
        common::log::Printf("[revocation] CRL fetch failed for cn={}: GET {}: HTTP {}", CN(cert), url, answer->status);
      } else if (revocation::CRLFor(answer->body, cert, issuer)) {
        st.crl = std::move(answer->body);
      } else {
        common::log::Printf("[revocation] CRL for cn={} is not signed by its issuer", CN(cert));
      }
    }
  }
  return f;
}

// Walks the chains as Collect will, minus delegated responders, to list each certificate with an
// issuer in pool and no memoized status, then fetches those in parallel and memoizes the results.
void ValidationCollector::Prefetch(const std::vector<common::Certificate>& starts,
                                   const std::vector<common::Certificate>& pool) {
  std::vector<std::pair<common::Certificate, common::Certificate>> wanted;  // certificate, issuer
  std::vector<common::Certificate> queue(starts.begin(), starts.end());
  std::set<std::string> seen;
  for (size_t i = 0; i < queue.size(); i++) {
    const common::Certificate cert = queue[i];
    // seen stops a certificate shared by several chains from being listed twice; self-signed
    // anchors are never asked about.
    if (cert.empty() || !seen.insert(cert.der()).second || revocation::IsSelfSigned(cert)) continue;
    const common::Certificate* issuer = revocation::FindIssuer(cert, pool);
    if (issuer == nullptr) continue;
    queue.push_back(*issuer);
    if (memo_.count(cert.der()) == 0) wanted.emplace_back(cert, *issuer);
  }
  // With zero or one certificate to ask, a thread gains nothing; StatusOf fetches a lone one when
  // Collect reaches it.
  if (wanted.size() < 2) return;  // StatusOf asks for a lone one itself
  std::vector<std::future<Fetched>> pending;
  for (const auto& [cert, issuer] : wanted) {
    try {
      // std::async copies cert and issuer into the task, so each thread holds its own pair.
      pending.push_back(std::async(std::launch::async, &ValidationCollector::Fetch, cert, issuer));
    } catch (const std::system_error&) {
      // No thread to be had: this one is asked in turn, by StatusOf.
      pending.emplace_back();
    }
  }
  // pending is filled in step with wanted, so pending[i] answers wanted[i]; each get waits, so
  // Prefetch returns only after every started thread has finished.
  for (size_t i = 0; i < wanted.size(); i++) {
    if (!pending[i].valid()) continue;
    Fetched f = pending[i].get();
    ocspRequests_ += f.ocspRequests;
    crlRequests_ += f.crlRequests;
    memo_.emplace(wanted[i].first.der(), std::move(f.status));
  }
}

// Returns the memoized status or fetches and stores it; the reference points into a std::map,
// whose entries stay in place as others are added, so Collect may hold it across later calls.
const ValidationCollector::Status& ValidationCollector::StatusOf(const common::Certificate& cert,
                                                                 const common::Certificate& issuer) {
  auto it = memo_.find(cert.der());
  if (it != memo_.end()) return it->second;
  Fetched f = Fetch(cert, issuer);
  ocspRequests_ += f.ocspRequests;
  crlRequests_ += f.crlRequests;
  return memo_.emplace(cert.der(), std::move(f.status)).first->second;
}

// Prefetch runs first so that most StatusOf calls below find their answer already in memo_.
ValidationData ValidationCollector::Collect(const std::vector<common::Certificate>& starts,
                                            const std::vector<common::Certificate>& given) {
  Prefetch(starts, given);
  ValidationData out;
  // pool is a copy because delegated responders are added to it, to serve as issuers of their own
  // certificates.
  std::vector<common::Certificate> pool = given;
  std::vector<common::Certificate> queue(starts.begin(), starts.end());
  std::set<std::string> seen;
  // Adds a certificate once, by equality, keeping the order in which certificates were first met.
  auto keep = [&](const common::Certificate& c) {
    for (const auto& k : out.Certs) {
      if (k == c) return;
    }
    out.Certs.push_back(c);
  };
  for (size_t i = 0; i < queue.size(); i++) {
    const common::Certificate cert = queue[i];
    if (cert.empty() || !seen.insert(cert.der()).second) continue;
    keep(cert);
    // A self-signed certificate is kept but ends its chain; no status is asked for it.
    if (revocation::IsSelfSigned(cert)) continue;
    const common::Certificate* found = revocation::FindIssuer(cert, pool);
    if (found == nullptr) {
      out.Missing.push_back("the issuer of " + CN(cert) + " up to a trust anchor");
      continue;
    }
    // Copied before pool grows below, since found points into pool and push_back may move its
    // elements.
    const common::Certificate issuer = *found;
    queue.push_back(issuer);
    const Status& st = StatusOf(cert, issuer);
    if (!st.ocsp.empty()) {
      out.OCSPs.push_back(st.ocsp);
      if (!st.responder.empty()) {
        keep(st.responder);
        pool.push_back(st.responder);
        // A responder without id-pkix-ocsp-nocheck is queued, so its own status is gathered too;
        // one with the extension is only kept as a certificate.
        if (!revocation::HasOCSPNoCheck(st.responder)) queue.push_back(st.responder);
      }
    } else if (!st.crl.empty()) {
      out.CRLs.push_back(st.crl);
    } else {
      out.Missing.push_back("revocation data for " + CN(cert));
    }
  }
  return out;
}

}  // namespace pdfsign::fetch
