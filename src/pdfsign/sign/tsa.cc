/*
 * Speaks RFC 3161 to a timestamp authority. CreateRequest encodes a DER TimeStampReq for a digest,
 * and GetTSAForDigest posts it over HTTP under one time limit and returns the raw body.
 * ParseTimestampResponse reads the body's status, time and stamped digest through OpenSSL, and
 * cuts the token's own bytes out with the DER reader. GetTSA only hashes its input first, and
 * ParseTimestampResponseFor adds the check that the stamp covers the digest that was sent. A full
 * exchange is GetTSAForDigest followed by ParseTimestampResponseFor with the same digest.
 */
#include "pdfsign/sign/tsa.h"

#include <memory>

#include <openssl/objects.h>
#include <openssl/ts.h>

#include "common/text.h"
#include "net/client.h"
#include "pkcs7/der.h"
#include "pkcs7/pkcs7.h"

namespace pdfsign::sign {

using common::Errorf;
using common::Fail;
using common::Result;

namespace {

Result<std::string> CreateRequest(common::Hash hash, std::string_view digest) {
  // A digest whose length differs from HashSize(hash) is refused, so the imprint's length always
  // matches its algorithm.
  if (digest.size() != common::HashSize(hash)) return Fail("digest does not match the hash algorithm");
  // Each OpenSSL object is owned by a unique_ptr with its own free function, so every early return
  // below releases them.
  std::unique_ptr<TS_REQ, decltype(&TS_REQ_free)> req(TS_REQ_new(), TS_REQ_free);
  std::unique_ptr<TS_MSG_IMPRINT, decltype(&TS_MSG_IMPRINT_free)> imprint(TS_MSG_IMPRINT_new(), TS_MSG_IMPRINT_free);
  std::unique_ptr<X509_ALGOR, decltype(&X509_ALGOR_free)> alg(X509_ALGOR_new(), X509_ALGOR_free);
  if (!req || !imprint || !alg) return Fail("out of memory");
  X509_ALGOR_set_md(alg.get(), common::HashMD(hash));
  // The chain stops at the first setter that does not return 1. Version 1 is the TimeStampReq
  // version RFC 3161 defines. cert_req 1 asks the authority to put its certificate in the token,
  // which ParseTimestampResponse needs before it can verify the token.
  bool ok = TS_REQ_set_version(req.get(), 1) == 1 && TS_MSG_IMPRINT_set_algo(imprint.get(), alg.get()) == 1 &&
            TS_MSG_IMPRINT_set_msg(imprint.get(), reinterpret_cast<unsigned char*>(const_cast<char*>(digest.data())),
                                   static_cast<int>(digest.size())) == 1 &&
            TS_REQ_set_msg_imprint(req.get(), imprint.get()) == 1 && TS_REQ_set_cert_req(req.get(), 1) == 1;
  if (!ok) return Fail(common::OpenSSLError("cannot build request"));
  unsigned char* buf = nullptr;
  // With a null buffer, i2d_TS_REQ allocates the output and returns its length; the bytes are
  // copied into a string and the buffer is then released with OPENSSL_free.
  const int n = i2d_TS_REQ(req.get(), &buf);
  if (n <= 0) return Fail(common::OpenSSLError("cannot encode request"));
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// An authority that has moved answers 307 or 308 and is asked again, with the
// same query, at its new address.
constexpr int kTSAMaxRedirects = 5;

}  // namespace

Result<std::string> GetTSA(const TSA& tsa, common::Hash hash, std::string_view data,
                           std::chrono::milliseconds timeLimit) {
  // The data is hashed with the same algorithm the request names, then handled exactly like a
  // digest the caller computed.
  return GetTSAForDigest(tsa, hash, common::Digest(hash, data), timeLimit);
}

Result<std::string> GetTSAForDigest(const TSA& tsa, common::Hash hash, std::string_view digest,
                                    std::chrono::milliseconds timeLimit) {
  // The request is built first, so a digest of the wrong size fails before the URL check or any
  // network traffic.
  auto request = CreateRequest(hash, digest);
  if (!request) return Fail(Errorf("failed to create request: {}", common::W(request.error())));

  if (auto st = net::CheckURL(tsa.URL); !st) {
    return Fail(Errorf("failed to prepare request ({}): {}", tsa.URL, common::W(st.error())));
  }
  auto client = net::Client::Create();
  if (!client) return Fail(Errorf("failed to prepare request ({}): {}", tsa.URL, common::W(client.error())));
  // The limit covers the whole exchange: connecting, sending and reading.
  auto answer = client->Fetch({.method = net::Method::Post,
                               .url = tsa.URL,
                               .headers = {"Content-Type: application/timestamp-query",
                                           "Content-Transfer-Encoding: binary"},
                               .body = *request,
                               .username = tsa.Username,
                               .password = tsa.Password},
                              {.connect = timeLimit,
                               .total = timeLimit,
                               .maxBodyBytes = kTSAMaxResponseBytes,
                               .maxRedirects = kTSAMaxRedirects});
  if (!answer) {
    // The transport error stays wrapped (its kind tells a time-out from a
    // refused connection) even where its text is not shown.
    const common::Error& err = answer.error();
    // A time-out is reported with the limit itself, for example the default 60 seconds, and keeps
    // the transport error as its cause.
    if (common::IsKind(err, common::ErrorKind::DeadlineExceeded)) {
      return Fail(common::Error::Make(
          fmt::format("timestamp authority did not answer within {}", common::FormatDuration(timeLimit)), {err}));
    }
    const long status = net::StatusOf(err);
    // A 2xx status inside a failure means the authority answered but its body could not be read,
    // so this is reported as a read failure rather than a status failure.
    if (status >= 200 && status < 300) return Fail(Errorf("failed to read response: {}", common::W(err)));
    // Without an answer there is no status to report; the transport error
    // is not part of the message.
    return Fail(common::Error::Make(fmt::format("non success response ({})", status), {err}));
  }
  if (answer->status < 200 || answer->status >= 300) {
    // The authority's body text goes into the message, since it is the only explanation of the
    // refusal.
    return Fail(Errorf("non success response ({}): {}", answer->status, answer->body));
  }
  return std::move(answer->body);
}

Result<TimestampResponse> ParseTimestampResponse(std::string_view response) {
  const auto* p = reinterpret_cast<const unsigned char*>(response.data());
  // This OpenSSL decoding is used only for the status, the token's presence, the time and the
  // imprint, not for the bytes that get embedded.
  std::unique_ptr<TS_RESP, decltype(&TS_RESP_free)> resp(d2i_TS_RESP(nullptr, &p, static_cast<long>(response.size())),
                                                         TS_RESP_free);
  if (!resp) return Fail(Errorf("malformed timestamp response: {}", common::OpenSSLError("cannot decode")));
  const ASN1_INTEGER* statusInt = TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(resp.get()));
  const long status = ASN1_INTEGER_get(statusInt);
  // 0 granted, 1 granted with modifications: both carry a token.
  if (status != 0 && status != 1) return Fail(Errorf("timestamp request was not granted (status {})", status));
  // A granted status is not enough on its own: both the token and its TSTInfo must be present
  // before they are read below.
  if (TS_RESP_get_token(resp.get()) == nullptr || TS_RESP_get_tst_info(resp.get()) == nullptr) {
    return Fail("timestamp response has no token");
  }

  // The token is taken from the response's own bytes so it is embedded
  // exactly as the authority signed it (normalised to DER).
  auto normalised = pkcs7::ber2der(response);
  if (!normalised) return Fail(normalised.error());
  auto top = pkcs7::der::ParseSingle(*normalised);
  if (!top) return Fail(top.error());
  // The response is a SEQUENCE holding the status info and then the token. The status is read only
  // to skip past it, and token->full keeps the token's tag, length and content.
  pkcs7::der::Reader r(top->content);
  auto statusInfo = r.Expect(pkcs7::der::kSequence);
  if (!statusInfo) return Fail(statusInfo.error());
  auto token = r.Expect(pkcs7::der::kSequence);
  if (!token) return Fail(token.error());

  auto parsed = pkcs7::Parse(token->full);
  if (!parsed) return Fail(Errorf("timestamp token: {}", common::W(parsed.error())));
  // A token without certificates cannot be checked here; a verifier that
  // knows the authority does it later.
  if (!parsed->Certificates.empty()) {
    // A failed CMS check rejects the whole response, even when the status was granted.
    if (auto st = parsed->Verify(); !st) return Fail(Errorf("timestamp token: {}", common::W(st.error())));
  }

  TimestampResponse out;
  out.RawToken.assign(token->full);
  const ASN1_GENERALIZEDTIME* genTime = TS_TST_INFO_get_time(TS_RESP_get_tst_info(resp.get()));
  std::tm tm{};
  // If the time cannot be converted, Time keeps the clock's epoch. timegm reads the broken-down
  // time as UTC.
  if (genTime != nullptr && ASN1_TIME_to_tm(genTime, &tm) == 1) {
    out.Time = std::chrono::system_clock::from_time_t(timegm(&tm));
  }
  const ASN1_OCTET_STRING* stamped =
      TS_MSG_IMPRINT_get_msg(TS_TST_INFO_get_msg_imprint(TS_RESP_get_tst_info(resp.get())));
  if (stamped != nullptr) {
    // The length is taken from the ASN.1 string, so digest bytes that are zero are kept.
    out.HashedMessage.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(stamped)),
                             static_cast<size_t>(ASN1_STRING_length(stamped)));
  }
  return out;
}

Result<TimestampResponse> ParseTimestampResponseFor(std::string_view response, std::string_view digest) {
  auto ts = ParseTimestampResponse(response);
  if (!ts) return ts;
  // The comparison is exact: a digest of another length, or one that differs in any byte, refuses
  // a token that otherwise parsed and verified.
  if (ts->HashedMessage != digest) return Fail("timestamp token does not cover the requested digest");
  return ts;
}

}  // namespace pdfsign::sign
