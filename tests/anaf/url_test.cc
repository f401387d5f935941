// The client's pure pieces: URL parsing and resolution of a redirect's
// Location, query escaping, the JSON sniff, the host setting, and the
// certificate chain the TLS settings send.
#include "anaf/url.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "anaf/client.h"
#include "anaf/connection.h"
#include "testpki/testpki.h"

namespace anaf {
namespace {

TEST(URL, LocationsResolveAgainstTheCurrentAddress) {
  // Base for every case: path /SPVWS2/rest/a/b with query zile=3 and port 8443.
  auto base = ParseURL("https://svc.example:8443/SPVWS2/rest/a/b?zile=3");
  ASSERT_TRUE(base);
  struct Case {
    const char* location;
    const char* want;
  } cases[] = {
      {"c", "https://svc.example:8443/SPVWS2/rest/a/c"},
      {"c?x=1", "https://svc.example:8443/SPVWS2/rest/a/c?x=1"},
      {"../c", "https://svc.example:8443/SPVWS2/rest/c"},
      {"./", "https://svc.example:8443/SPVWS2/rest/a/"},
      {"/login?r=%2Fx", "https://svc.example:8443/login?r=%2Fx"},
      {"?y=2", "https://svc.example:8443/SPVWS2/rest/a/b?y=2"},
      {"", "https://svc.example:8443/SPVWS2/rest/a/b?zile=3"},
      {"#frag", "https://svc.example:8443/SPVWS2/rest/a/b?zile=3"},
      {"//other.example/p", "https://other.example/p"},
      {"HTTPS://Other.example/x/../y", "https://Other.example/y"},
      {"/a/./b/../../c", "https://svc.example:8443/c"},
  };
  for (const auto& c : cases) {
    auto ref = ParseURL(c.location);
    ASSERT_TRUE(ref) << c.location << ": " << ref.error().text();
    EXPECT_EQ(ResolveReference(*base, *ref).String(), c.want) << c.location;
  }
}

TEST(URL, RequestTargetEscapesWhatCannotStandOnTheRequestLine) {
  auto u = ParseURL("https://h/SPVWS2/rest/a b/ț?q=x y\"");
  ASSERT_TRUE(u);
  // Space, quote and the two UTF-8 bytes of "ț" are percent-encoded byte by byte; a URL with no
  // path gets "/".
  EXPECT_EQ(u->RequestTarget(), "/SPVWS2/rest/a%20b/%C8%9B?q=x%20y%22");
  EXPECT_EQ(ParseURL("https://h")->RequestTarget(), "/");
}

TEST(URL, MalformedAddressesAreRefused) {
  // Refused: a bad or truncated escape, a CR LF that would start another header line, a space in
  // the host, a scheme beginning with a digit.
  for (const char* bad : {"/x%zz", "/x%4", "/a\r\nHost: evil", "https://a b/", "1http://x/"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
  EXPECT_EQ(ParseURL("/x%zz").error().text(), "parse \"/x%zz\": invalid URL escape \"%zz\"");
}

TEST(URL, QueryEscape) {
  // Space becomes "+" and "&" becomes %26; letters, digits and "-_.~" stay as they are.
  EXPECT_EQ(QueryEscape("12&34 x"), "12%2634+x");
  EXPECT_EQ(QueryEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(QueryEscape("a=b/c?ș"), "a%3Db%2Fc%3F%C8%99");
}

TEST(Client, LooksLikeJSON) {
  // Bodies beginning with "[" or "{" after leading blanks pass; empty, all-blank and HTML bodies
  // do not.
  EXPECT_TRUE(looksLikeJSON(" \r\n\t[]"));
  EXPECT_TRUE(looksLikeJSON("{\"a\":1}"));
  EXPECT_FALSE(looksLikeJSON(""));
  EXPECT_FALSE(looksLikeJSON(" \n "));
  EXPECT_FALSE(looksLikeJSON("<html>"));
  EXPECT_FALSE(looksLikeJSON("\v[]"));  // only blanks, tabs, CR and LF are skipped
}

TEST(Client, HostSetting) {
  struct Case {
    const char* setting;
    const char* name;
    const char* port;
  } good[] = {
      {"webserviceapl.anaf.ro", "webserviceapl.anaf.ro", "443"},
      {"localhost:8443", "localhost", "8443"},
      {"[::1]:9443", "::1", "9443"},
      {"[::1]", "::1", "443"},
  };
  for (const auto& c : good) {
    auto e = ParseEndpoint(c.setting);
    ASSERT_TRUE(e) << c.setting;
    EXPECT_EQ(e->name, c.name);
    EXPECT_EQ(e->port, c.port);
    EXPECT_EQ(e->header, c.setting);
  }
  // Refused: an empty setting or name, an empty, non-numeric or over-65535 port, two colons
  // without brackets, an unclosed bracket.
  for (const char* bad : {"", ":443", "host:", "host:x", "host:70000", "a:1:2", "[::1"}) {
    EXPECT_FALSE(ParseEndpoint(bad)) << bad;
  }
}

// A chain that repeats the certificate, or holds an empty entry, sends the
// certificate once, first, and every other certificate after it in order.
TEST(Client, ChainSentLeavesOutCopiesOfTheCertificate) {
  auto pki = testsupport::TestPKI::Create();
  auto tls = NewTLSContext(pki.leaf.Signer(), pki.leaf.cert,
                           {pki.leaf.cert, pki.intermediate.cert, common::Certificate(), pki.root.cert});
  ASSERT_TRUE(tls) << tls.error().text();
  SSL_CTX* ctx = (*tls)->native_handle();
  STACK_OF(X509)* chain = nullptr;
  ASSERT_EQ(SSL_CTX_get0_chain_certs(ctx, &chain), 1);
  // Of the four entries, the leaf copy and the empty one are dropped, leaving the intermediate
  // then the root; the leaf is the context's own certificate.
  ASSERT_EQ(sk_X509_num(chain), 2);
  EXPECT_EQ(X509_cmp(sk_X509_value(chain, 0), pki.intermediate.cert.x509()), 0);
  EXPECT_EQ(X509_cmp(sk_X509_value(chain, 1), pki.root.cert.x509()), 0);
  EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(ctx), pki.leaf.cert.x509()), 0);
}

}  // namespace
}  // namespace anaf
