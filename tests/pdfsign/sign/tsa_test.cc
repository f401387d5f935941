// The timestamp client against a real RFC 3161 authority (openssl ts) on
// loopback; its tokens are checked by `openssl ts -verify`.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <thread>

#include "ocsp_tsa/ocsp_tsa.h"
#include "pdfsign/sign/tsa.h"
#include "pkcs7/der.h"
#include "pkcs7/pkcs7.h"
#include "testpki/testpki.h"

namespace pdfsign::sign {
namespace {

using testsupport::TempDir;

// Test PKI with two timestamping certificates issued by its root: one with the default key type
// and one EC. They are served at /tsa and /tsa-ec. Members initialise in declaration order, so pki
// exists before the lambdas issue from pki.root, and svc exists before the constructor registers
// both authorities.
struct Authority {
  testsupport::TestPKI pki = testsupport::TestPKI::Create();
  testsupport::CertKey tsa = [this] {
    testsupport::IssueOptions o;
    o.commonName = "Chipkey Test TSA";
    o.extendedKeyUsage = "critical,timeStamping";
    o.keyUsage = "critical,digitalSignature";
    return testsupport::Issue(o, &pki.root);
  }();
  testsupport::CertKey tsaEC = [this] {
    testsupport::IssueOptions o;
    o.commonName = "Chipkey Test TSA (EC)";
    o.keyType = testsupport::KeyType::EC;
    o.extendedKeyUsage = "critical,timeStamping";
    o.keyUsage = "critical,digitalSignature";
    return testsupport::Issue(o, &pki.root);
  }();
  ocsp_tsa::Services svc;
  Authority() {
    svc.AddTimestampAuthority("/tsa", tsa);
    svc.AddTimestampAuthority("/tsa-ec", tsaEC);
  }
};

// One authority for all tests here, stopped (and its files removed) after
// the last one.
class TimestampTest : public ::testing::Test {
 protected:
  // Every test in the suite shares this one server, so handlers, canned replies and hit counts
  // left by one test are still there in the next.
  static void SetUpTestSuite() { authority = new Authority(); }
  static void TearDownTestSuite() {
    delete authority;
    authority = nullptr;
  }
  static Authority* authority;
};
Authority* TimestampTest::authority = nullptr;

TEST_F(TimestampTest, GetTSARealAuthorityTokenVerifiesWithOpenSSL) {
  Authority& a = *authority;
  const std::string data = "signature value bytes";
  // For each hash the test checks four things: the reply parses, its time is within five minutes
  // of now, the token carries exactly the authority's certificate, and openssl accepts both the
  // full reply and the bare token against the root.
  for (common::Hash h : {common::Hash::SHA256, common::Hash::SHA512}) {
    SCOPED_TRACE(common::HashName(h));
    auto resp = GetTSA({a.svc.URL("/tsa"), "", ""}, h, data);
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    auto parsed = ParseTimestampResponse(*resp);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_LT(std::chrono::abs(parsed->Time - std::chrono::system_clock::now()), std::chrono::minutes(5));

    // The token is a SignedData carrying the authority's certificate.
    auto token = pkcs7::Parse(parsed->RawToken);
    ASSERT_TRUE(token.has_value());
    ASSERT_EQ(token->Certificates.size(), 1u);
    EXPECT_EQ(token->Certificates[0], a.tsa.cert);

    // openssl reads files, so the data, the reply, the token and the root go into a temporary
    // directory that is removed when dir leaves scope.
    TempDir dir;
    testsupport::WriteFile(dir.path() / "data", data);
    testsupport::WriteFile(dir.path() / "resp.tsr", *resp);
    testsupport::WriteFile(dir.path() / "token.der", parsed->RawToken);
    testsupport::WriteFile(dir.path() / "root.pem", a.pki.root.certPEM);
    std::string err;
    EXPECT_EQ(ocsp_tsa::RunProgram({"openssl", "ts", "-verify", "-data", (dir.path() / "data").string(), "-in",
                                    (dir.path() / "resp.tsr").string(), "-CAfile", (dir.path() / "root.pem").string()},
                                   dir.path(), std::chrono::seconds(30), &err),
              0)
        << err;
    // The token alone, as it is embedded, verifies too.
    EXPECT_EQ(ocsp_tsa::RunProgram({"openssl", "ts", "-verify", "-data", (dir.path() / "data").string(), "-in",
                                    (dir.path() / "token.der").string(), "-token_in", "-CAfile",
                                    (dir.path() / "root.pem").string()},
                                   dir.path(), std::chrono::seconds(30), &err),
              0)
        << err;
  }
}

TEST_F(TimestampTest, GetTSARequestIsAPlainQueryWithCertificateRequested) {
  Authority& a = *authority;
  // The handler outlives this test inside the shared server, so what it
  // records is shared, not borrowed.
  struct Seen {
    std::string body;
    std::map<std::string, std::string> headers;
  };
  auto last = std::make_shared<Seen>();
  a.svc.server().SetHandler("/capture", [last](const testsupport::HttpRequest& r) {
    last->body = r.body;
    last->headers = r.headers;
    return testsupport::HttpResponse{200, "application/timestamp-reply", "x"};
  });
  // These references are bound before the request is sent and read whatever the handler stored
  // once GetTSA returns.
  const std::string& seen = last->body;
  std::map<std::string, std::string>& headers = last->headers;
  // The handler's body is no timestamp reply, yet GetTSA succeeds, so GetTSA returns the body
  // without parsing it; parsing is ParseTimestampResponse's job.
  ASSERT_TRUE(GetTSA({a.svc.URL("/capture"), "user", "secret"}, common::Hash::SHA256, "abc").has_value());
  TempDir dir;
  testsupport::WriteFile(dir.path() / "q.tsq", seen);
  std::string err;
  // openssl's text dump of the captured query is searched for its fields: certificate requested,
  // no nonce, no policy, and SHA-256 as the imprint hash.
  ASSERT_EQ(ocsp_tsa::RunProgram({"openssl", "ts", "-query", "-in", (dir.path() / "q.tsq").string(), "-text", "-out",
                                  (dir.path() / "q.txt").string()},
                                 dir.path(), std::chrono::seconds(30), &err),
            0)
      << err;
  const std::string text = testsupport::ReadFile(dir.path() / "q.txt");
  EXPECT_NE(text.find("Certificate required: yes"), std::string::npos) << text;
  EXPECT_NE(text.find("Nonce: unspecified"), std::string::npos) << text;
  EXPECT_NE(text.find("Policy OID: unspecified"), std::string::npos) << text;
  EXPECT_NE(text.find("sha256"), std::string::npos) << text;
  EXPECT_EQ(headers["Content-Type"], "application/timestamp-query");
  EXPECT_EQ(headers["Content-Transfer-Encoding"], "binary");
  // The expected Basic value for the user and password passed to GetTSA above.
  EXPECT_EQ(headers["Authorization"], "Basic dXNlcjpzZWNyZXQ=");

  // Credentials go out only when both are set.
  ASSERT_TRUE(GetTSA({a.svc.URL("/capture"), "user", ""}, common::Hash::SHA256, "abc").has_value());
  // headers aliases the shared record, which the handler overwrites on every call, so this sees
  // the second request, the one sent with an empty password.
  EXPECT_EQ(headers.count("Authorization"), 0u);
}

TEST_F(TimestampTest, GetTSAFailuresNameWhatWentWrong) {
  Authority& a = *authority;
  // Registers a canned reply at the path: status 500 with a text body, which the error message is
  // expected to quote.
  a.svc.Set("/tsa500", 500, "authority is down");
  std::string deadURL;
  {
    // The server stops when this block ends and leaves a URL where nothing listens; GetTSA reports
    // that case as status 0.
    testsupport::HttpServer gone;
    deadURL = gone.URL("/tsa");
  }
  struct Case {
    const char* name;
    std::string url;
    std::string want;
  };
  // For HTTP failures the expected texts carry the status and the body. When the request cannot be
  // built, they carry the URL with the parse or scheme error.
  const std::vector<Case> cases = {
      {"status 500", a.svc.URL("/tsa500"), "non success response (500): authority is down"},
      {"nothing listens", deadURL, "non success response (0)"},
      {"unusable URL", "http://[::1", "failed to prepare request (http://[::1): invalid URL"},
      {"not a web address", "file:///etc/passwd",
       "failed to prepare request (file:///etc/passwd): unsupported protocol scheme \"file\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = GetTSA({c.url, "", ""}, common::Hash::SHA256, "data");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST_F(TimestampTest, GetTSASilentAuthorityIsGivenUpAfterTheTimeLimit) {
  Authority& a = *authority;
  // The handler sleeps 3 s, ten times the 300 ms limit passed below, so the limit ends the wait
  // first.
  a.svc.server().SetHandler("/slow", [](const testsupport::HttpRequest&) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return testsupport::HttpResponse{200, "application/timestamp-reply", "late"};
  });
  auto r = GetTSA({a.svc.URL("/slow"), "", ""}, common::Hash::SHA256, "data", std::chrono::milliseconds(300));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "timestamp authority did not answer within 300ms");
  // The limit used when no time limit is passed.
  EXPECT_EQ(kTSATimeLimit, std::chrono::seconds(60));
}

TEST_F(TimestampTest, GetTSAAuthorityThatMovedIsAskedAgainAtItsNewAddress) {
  Authority& a = *authority;
  // GetTSAForDigest sends this digest as is, so the check below can compare the token's imprint
  // with it exactly.
  const std::string asked = common::Digest(common::Hash::SHA256, "signature value");
  for (int status : {307, 308}) {
    SCOPED_TRACE(status);
    const std::string path = "/moved" + std::to_string(status);
    // Each status gets its own path. The target URL is captured by value because the handler stays
    // in the shared server after the loop ends.
    a.svc.server().SetHandler(path, [status, target = a.svc.URL("/tsa")](const testsupport::HttpRequest&) {
      return testsupport::HttpResponse{status, "text/plain", "moved", {{"Location", target}}};
    });
    // The count is read first because earlier tests have already hit /tsa on the same server.
    const int before = a.svc.Hits("/tsa");
    auto resp = GetTSAForDigest({a.svc.URL(path), "", ""}, common::Hash::SHA256, asked);
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    // The authority got the very query: its token stamps the digest asked for.
    auto parsed = ParseTimestampResponseFor(*resp, asked);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    // One hit on the moved path and exactly one more on /tsa: the redirect was followed once, and
    // the query was sent again to the new address.
    EXPECT_EQ(a.svc.Hits(path), 1);
    EXPECT_EQ(a.svc.Hits("/tsa"), before + 1);
  }
}

TEST_F(TimestampTest, GetTSAResponseOverTheCapIsRefused) {
  Authority& a = *authority;
  // A body one byte longer than the cap, so the refusal comes from size alone.
  a.svc.Set("/huge", 200, std::string(kTSAMaxResponseBytes + 1, '\x30'));
  auto r = GetTSA({a.svc.URL("/huge"), "", ""}, common::Hash::SHA256, "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "failed to read response: response body larger than 1048576 bytes");
  // The cap is 1 << 20, the 1048576 in the error text.
  EXPECT_EQ(kTSAMaxResponseBytes, 1u << 20);
}

TEST_F(TimestampTest, TokenForOtherDataIsRefused) {
  // A real token, but for another digest than the one we would embed it for.
  Authority& a = *authority;
  const std::string asked = common::Digest(common::Hash::SHA256, "the signature we sent");
  auto resp = GetTSAForDigest({a.svc.URL("/tsa"), "", ""}, common::Hash::SHA256, asked);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  // ParseTimestampResponseFor also compares the token's imprint with the expected digest; the same
  // reply checked against another digest fails below.
  auto same = ParseTimestampResponseFor(*resp, asked);
  ASSERT_TRUE(same.has_value()) << same.error().text();
  EXPECT_EQ(same->HashedMessage, asked);
  auto other = ParseTimestampResponseFor(*resp, common::Digest(common::Hash::SHA256, "other data"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().text(), "timestamp token does not cover the requested digest");
}

// Re-encodes der with the element at path (child indices, one per level)
// replaced by replacement; the enclosing lengths follow.
std::string ReplaceAt(std::string_view der, const std::vector<size_t>& path, size_t level,
                      const std::string& replacement) {
  // Recursion ends once every index in path is used up, and the element reached is replaced whole.
  if (level == path.size()) return replacement;
  auto e = pkcs7::der::ParseSingle(der);
  if (!e) throw std::runtime_error(e.error().text());
  pkcs7::der::Reader r(e->content);
  std::string content;
  // Children are copied in order and unchanged, except the one at path[level], which is rebuilt
  // one level deeper. If path[level] is past the last child, nothing is replaced.
  for (size_t i = 0; !r.empty(); i++) {
    auto child = r.Next();
    if (!child) throw std::runtime_error(child.error().text());
    content += i == path[level] ? ReplaceAt(child->full, path, level + 1, replacement) : std::string(child->full);
  }
  // Wrapping again with the original tag computes the length from the new content, which is how
  // every enclosing length follows the change.
  return pkcs7::der::TLV(e->tag, content);
}

// Counts the direct children of one DER element by reading them until the content is used up.
size_t ChildCount(std::string_view der) {
  pkcs7::der::Reader r(pkcs7::der::ParseSingle(der)->content);
  size_t n = 0;
  for (; !r.empty(); n++) (void)r.Next();
  return n;
}

// A real token whose signer info (and SignedData digest list) names oid as
// the digest algorithm, as some authorities write it. The signature covers
// the signed attributes only, so it stays valid.
std::string WithDigestAlgorithm(const std::string& response, const pkcs7::ObjectIdentifier& oid) {
  namespace der = pkcs7::der;
  // TimeStampResp → token ContentInfo → [0] → SignedData.
  const std::vector<size_t> signedData = {1, 1, 0};
  // Each step skips i children and takes the next one. With {1, 1, 0}, that is the reply's second
  // child, then its second child, then its first, which ends on SignedData.
  std::string_view node = response;
  for (size_t i : signedData) {
    der::Reader r(der::ParseSingle(node)->content);
    for (size_t k = 0; k < i; k++) (void)r.Next();
    node = r.Next()->full;
  }
  // The signer info set is taken to be the last child of SignedData, at index count - 1. From
  // there, path index 0 is its first SignerInfo, and 2 is that info's third field, after version
  // and signer identifier.
  const size_t signerInfos = ChildCount(node) - 1;
  std::string out = ReplaceAt(response, {1, 1, 0, signerInfos, 0, 2}, 0, der::AlgorithmIdentifier(oid));
  // SignedData's second child, the digest algorithm set, is replaced by a one-element set holding
  // the same OID, so both places name it.
  return ReplaceAt(out, {1, 1, 0, 1}, 0, der::Set({der::AlgorithmIdentifier(oid)}));
}

// Signature OIDs that name SHA-256 are accepted and kept in the token as written. OIDs that name
// another hash make the parser hash with that one, so the message digest no longer matches.
TEST_F(TimestampTest, SignatureAlgorithmAsDigestAlgorithmMapsToItsHash) {
  Authority& a = *authority;
  struct Case {
    const char* name;
    const char* path;
    pkcs7::ObjectIdentifier oid;
    std::string wantError;  // "" = accepted
  };
  const std::vector<Case> cases = {
      {"sha256WithRSAEncryption", "/tsa", pkcs7::OIDEncryptionAlgorithmRSASHA256, ""},
      {"ecdsa-with-SHA256", "/tsa-ec", pkcs7::OIDDigestAlgorithmECDSASHA256, ""},
      // The hash named is the one used: a SHA-256 token that claims SHA-512
      // does not match its own message digest.
      {"sha512WithRSAEncryption over a SHA-256 digest", "/tsa", pkcs7::OIDEncryptionAlgorithmRSASHA512,
       "Message digest mismatch"},
      {"ecdsa-with-SHA384 over a SHA-256 digest", "/tsa-ec", pkcs7::OIDDigestAlgorithmECDSASHA384,
       "Message digest mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = GetTSA({a.svc.URL(c.path), "", ""}, common::Hash::SHA256, "signature value");
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    ASSERT_TRUE(ParseTimestampResponse(*resp).has_value());
    const std::string rewritten = WithDigestAlgorithm(*resp, c.oid);
    // Guards against a rewrite that changed nothing, which would make the case pass without
    // testing anything.
    ASSERT_NE(rewritten, *resp);
    auto parsed = ParseTimestampResponse(rewritten);
    if (c.wantError.empty()) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
      auto again = pkcs7::Parse(parsed->RawToken);
      ASSERT_TRUE(again.has_value());
      // The parsed token keeps the rewritten OID as written and does not normalise it to a plain
      // digest OID.
      EXPECT_EQ(again->Signers.at(0).DigestAlgorithm, c.oid);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_NE(parsed.error().text().find(c.wantError), std::string::npos) << parsed.error().text();
    }
  }
}

TEST_F(TimestampTest, ParseTimestampResponseStatusAndTokenChecks) {
  Authority& a = *authority;
  namespace der = pkcs7::der;
  // A rejection carries no token.
  const std::string rejection = der::Sequence({der::Sequence({der::Integer(2)})});
  auto r = ParseTimestampResponse(rejection);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "timestamp request was not granted (status 2)");
  EXPECT_FALSE(ParseTimestampResponse("garbage").has_value());

  // A token whose signature does not verify is refused.
  auto good = GetTSA({a.svc.URL("/tsa"), "", ""}, common::Hash::SHA256, "x");
  ASSERT_TRUE(good.has_value());
  std::string tampered = *good;
  // One bit flipped five bytes from the end of the reply.
  tampered[tampered.size() - 5] ^= 0x01;  // inside the signature value
  auto bad = ParseTimestampResponse(tampered);
  ASSERT_FALSE(bad.has_value());
  // rfind with position 0 only tests that the message starts with the prefix, whatever detail the
  // pkcs7 layer adds.
  EXPECT_EQ(bad.error().text().rfind("timestamp token: pkcs7: ", 0), 0u) << bad.error().text();

  // A token without certificates is accepted without a signature check.
  TempDir dir;
  testsupport::WriteFile(dir.path() / "data", "no certs");
  std::string err;
  // The query comes from openssl without -cert, so it does not request the certificate, and the
  // authority leaves its certificate out.
  ASSERT_EQ(ocsp_tsa::RunProgram({"openssl", "ts", "-query", "-data", (dir.path() / "data").string(), "-sha256",
                                  "-out", (dir.path() / "q.tsq").string()},
                                 dir.path(), std::chrono::seconds(30), &err),
            0)
      << err;
  // Sent with curl and not with GetTSA, whose queries request the certificate, as the capture test
  // shows.
  ASSERT_EQ(ocsp_tsa::RunProgram({"curl", "-sS", "--max-time", "30", "-H", "Content-Type: application/timestamp-query",
                                  "--data-binary", "@" + (dir.path() / "q.tsq").string(), "-o",
                                  (dir.path() / "r.tsr").string(), a.svc.URL("/tsa")},
                                 dir.path(), std::chrono::seconds(40), &err),
            0)
      << err;
  auto noCerts = ParseTimestampResponse(testsupport::ReadFile(dir.path() / "r.tsr"));
  ASSERT_TRUE(noCerts.has_value()) << noCerts.error().text();
  auto token = pkcs7::Parse(noCerts->RawToken);
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(token->Certificates.empty());
}

}  // namespace
}  // namespace pdfsign::sign
