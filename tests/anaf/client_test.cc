// The ANAF client against a real Apache httpd with mod_ssl that asks for the
// client certificate by renegotiation, the certificate's key on a SoftHSM2
// token: the two calls, redirects and cookies, answers the client must
// refuse, and limits.
#include "anaf/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include "apache_server.h"
#include "pkcs11/client.h"
#include "scripts.h"
#include "testpki/testpki.h"

namespace anaf {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
// The PIN both creates the token and logs in to it.
constexpr char kPIN[] = "135790";

// BN_bn2hex gives uppercase hexadecimal; the test compares it with the logged serial without
// regard to case.
std::string SerialHex(const common::Certificate& c) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c.x509()), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string s = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  return s;
}

// Everything the tests share, built once: a PKI, the server's certificate
// for "localhost", the token with the client key logged in, and Apache.
struct World {
  testsupport::TempDir dir;
  testsupport::TestPKI pki = testsupport::TestPKI::Create();
  // Members initialize in declaration order, so the PKI exists before its intermediate issues this
  // certificate.
  testsupport::CertKey server =
      testsupport::Issue({.commonName = "localhost", .extendedKeyUsage = "serverAuth"}, &pki.intermediate);
  testsupport::SoftHsmToken token{"ANAF Test", kPIN};
  std::unique_ptr<pkcs11::ChipkeyClient> tokenClient;
  std::unique_ptr<anaftest::ApacheServer> apache;

  World() {
    // The leaf certificate and its key go onto the token, so the client signs with a key held by
    // the token.
    token.Import(pki.leaf, "Certificat calificat", "\x01");
    testsupport::WriteFile(dir.path() / "root.pem", pki.root.certPEM);
    // SSL_CERT_FILE makes the test root the OpenSSL default trust file, so the server's
    // leaf-plus-intermediate chain verifies.
    setenv("SSL_CERT_FILE", (dir.path() / "root.pem").c_str(), 1);

    auto c = pkcs11::NewChipkeyClient({testsupport::SoftHsmToken::ModulePath()});
    if (!c) throw std::runtime_error(c.error().text());
    tokenClient = std::move(*c);
    auto slots = tokenClient->ListChipkeys();
    if (!slots || slots->empty()) throw std::runtime_error("no token slot");
    // The first slot found is the fresh token's; its module and slot must be set before
    // Authenticate.
    tokenClient->SetModule((*slots)[0].ModuleIndex);
    tokenClient->SetSlot((*slots)[0].SlotID);
    if (auto st = tokenClient->Authenticate(kPIN); !st) throw std::runtime_error(st.error().text());
    auto certs = tokenClient->ListCertificates();
    if (!certs || certs->empty()) throw std::runtime_error("no certificate on the token");
    // The first listed certificate is the imported leaf, whose key then signs the handshakes.
    if (auto st = tokenClient->SelectCertificate((*certs)[0]); !st) throw std::runtime_error(st.error().text());

    // Client certificates must chain to the root, and the server sends its leaf followed by the
    // intermediate.
    apache = std::make_unique<anaftest::ApacheServer>(anaftest::ApacheOptions{
        .serverChainPEM = server.certPEM + pki.intermediate.certPEM,
        .serverKeyPEM = server.keyPEM,
        .clientCAPEM = pki.root.certPEM,
        .cgiScript = anaftest::kServiceScript,
        .nphScript = anaftest::kRawScript,
    });
  }
  // Apache stops first, then the token session closes, and the variable is removed so later suites
  // see the default trust.
  ~World() {
    apache.reset();
    (void)tokenClient->Close();
    unsetenv("SSL_CERT_FILE");
  }
};

class AnafService : public ::testing::Test {
 protected:
  // One World serves every test in the suite, so all tests share one access log and one token
  // session.
  static void SetUpTestSuite() { world_ = new World(); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  // A client of the token's key and certificate; the chain repeats the
  // certificate and holds an empty entry, which must not matter.
  static std::unique_ptr<Client> NewTestClient(Options opts = {}) {
    // An empty host means this suite's Apache.
    if (opts.host.empty()) opts.host = world_->apache->HostPort();
    // The chain repeats the leaf and holds an empty Certificate, which the client must skip.
    return Client::NewClient(world_->tokenClient->GetSigner(), world_->tokenClient->GetCertificate(),
                             {world_->pki.leaf.cert, world_->pki.intermediate.cert, common::Certificate(),
                              world_->pki.root.cert},
                             opts);
  }
  static anaftest::ApacheServer& Apache() { return *world_->apache; }

  static World* world_;
};
World* AnafService::world_ = nullptr;

TEST_F(AnafService, ListsAndDownloadsWithTheTokensCertificate) {
  auto client = NewTestClient();
  // zile=7 comes back in the body; the leading blanks show the body is returned untouched and
  // still sniffed as JSON.
  auto list = client->ListaMesaje(7, {});
  ASSERT_TRUE(list) << list.error().text() << "\n" << Apache().ErrorLog();
  EXPECT_EQ(*list, " \r\n\t\n{\"mesaje\":[],\"cerere\":\"zile=7\"}");

  // "12&34 x" is query-escaped to "12%2634+x", which both the script's answer and the logged
  // request line show.
  auto doc = client->Descarcare("12&34 x", {});
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->ContentType, "application/zip");
  EXPECT_EQ(doc->Body, std::string("PK\x03\x04 document id=12%2634+x"));

  // The server asked for the certificate by renegotiation on each
  // connection and saw the token's, over TLS 1.2, with the client's headers.
  for (const char* request : {"GET /SPVWS2/rest/listaMesaje?zile=7 HTTP/1.1",
                              "GET /SPVWS2/rest/descarcare?id=12%2634+x HTTP/1.1"}) {
    auto lines = Apache().LogLines(request);
    ASSERT_EQ(lines.size(), 1u) << request;
    auto f = anaftest::Fields(lines[0]);
    // Nine fields, one for each item in the LogFormat.
    ASSERT_EQ(f.size(), 9u) << lines[0];
    EXPECT_EQ(f[1], Apache().HostPort());
    // Apache logs "-" for a header the request did not carry.
    EXPECT_EQ(f[2], "-");  // no cookie yet
    EXPECT_THAT(f[3], HasSubstr("CN=Ion Popescu"));
    EXPECT_TRUE(strcasecmp(f[4].c_str(), SerialHex(world_->pki.leaf.cert).c_str()) == 0) << f[4];
    EXPECT_EQ(f[5], "TLSv1.2");
    EXPECT_EQ(f[6], "Tindral-Conta/1.0");
    EXPECT_EQ(f[7], "*/*");
    EXPECT_EQ(f[8], "close");
  }
}

TEST_F(AnafService, ServiceHostComesFromTheEnvironment) {
  // The variable is set only around NewClient; host() after unsetenv shows the host is read at
  // construction.
  setenv("CHIPKEY_ANAF_HOST", Apache().HostPort().c_str(), 1);
  auto client = Client::NewClient(world_->tokenClient->GetSigner(), world_->tokenClient->GetCertificate(),
                                  {world_->pki.intermediate.cert});
  unsetenv("CHIPKEY_ANAF_HOST");
  EXPECT_EQ(client->host(), Apache().HostPort());
  auto r = client->Do("/echo?env=1");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(r->body, HasSubstr("\"uri\":\"/SPVWS2/rest/echo?env=1\""));

  // With neither the variable nor a host option the client falls back to its built-in host.
  auto byDefault = Client::NewClient(world_->tokenClient->GetSigner(), world_->tokenClient->GetCertificate(), {});
  EXPECT_EQ(byDefault->host(), "webserviceapl.anaf.ro");
}

TEST_F(AnafService, TwelveRedirectsSettingCookiesAreFollowedAndThirteenAreNot) {
  auto client = NewTestClient();
  // The script answers /redirect/12 with a 302 to /redirect/11, and so on down to /redirect/0,
  // which echoes: 12 redirects, 13 requests, each hop setting hopN.
  auto r = client->Do("/redirect/12");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  // Every hop's cookie came back on the last request; attributes are not
  // cookies.
  EXPECT_THAT(r->body, HasSubstr("\"cookie\":\"hop1=v1; hop10=v10; hop11=v11; hop12=v12; hop2=v2; hop3=v3; "
                                 "hop4=v4; hop5=v5; hop6=v6; hop7=v7; hop8=v8; hop9=v9\""));
  EXPECT_EQ(Apache().LogLines("/redirect/12 ").size(), 1u);
  EXPECT_EQ(Apache().LogLines("/redirect/0 ").size(), 1u);

  // A fresh client, so the second chain carries no cookies from the first.
  auto again = NewTestClient();
  auto loop = again->Do("/redirect/13");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().text(), "prea multe redirecturi (>12) — bucla de autentificare F5");
  // Thirteen requests, 13 down to 1; the one that would answer 200 is never
  // asked.
  EXPECT_EQ(Apache().LogLines("/redirect/1 ", 2).size(), 2u);
  EXPECT_EQ(Apache().LogLines("/redirect/0 ").size(), 1u);
}

TEST_F(AnafService, RedirectsStayOnTheServiceHost) {
  auto client = NewTestClient();
  struct Case {
    const char* path;
    const char* uri;
  } cases[] = {
      {"/rel/a", "/SPVWS2/rest/rel/b?x=1"},                 // relative Location
      {"/other-host", "/SPVWS2/rest/echo?from=other"},     // another host named
  };
  for (const auto& c : cases) {
    auto r = client->Do(c.path);
    ASSERT_TRUE(r) << c.path << ": " << r.error().text();
    // The Location names elsewhere.invalid:8443, yet the request still reaches this Apache, as the
    // host check below shows.
    EXPECT_THAT(r->body, HasSubstr(fmt::format("\"uri\":\"{}\"", c.uri))) << c.path;
    EXPECT_THAT(r->body, HasSubstr(fmt::format("\"host\":\"{}\"", Apache().HostPort()))) << c.path;
  }

  auto bad = client->Do("/bad-location");
  ASSERT_FALSE(bad);
  // The script's printf turns "%%zz" into "%zz", an invalid escape, so the redirect cannot be
  // parsed.
  EXPECT_THAT(bad.error().text(), StartsWith("redirect invalid \"/SPVWS2/rest/%zz\": "));
}

TEST_F(AnafService, RedirectWithoutLocationIsTheAnswer) {
  auto client = NewTestClient();
  auto r = client->Do("/nolocation");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->body, "fără Location");

  // Get, unlike Do, fails on a 302 and puts the body in the error text.
  auto g = client->Get("/nolocation");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().text(), "ANAF a răspuns 302: fără Location");
}

TEST_F(AnafService, LoginPagesInsteadOfDataAreRefused) {
  auto client = NewTestClient();
  // zile=2 makes the script answer an HTML login page with status 200.
  auto html = client->ListaMesaje(2, {});
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().text(),
            "răspuns ne-JSON de la ANAF (autentificarea certificatului nu s-a făcut): "
            "<html><head><title>F5 login</title></head><body>Autentificare necesara: prezentati certificatul "
            "digital pentru a continu");
  // zile=3 declares JSON but sends an empty body; the refusal goes by content, not by
  // Content-Type.
  auto empty = client->ListaMesaje(3, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "răspuns ne-JSON de la ANAF (autentificarea certificatului nu s-a făcut): ");

  // Cut at 120 characters, not bytes: the diacritics are two bytes each.
  auto doc = client->Descarcare("html", {});
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().text(),
            "răspuns HTML în loc de document (autentificarea certificatului nu s-a făcut): "
            "<html>Sesiunea a expirat. Autentificați-vă din nou în Spațiul Privat Virtual și reîncercați "
            "descărcarea documentului, vă");
}

TEST_F(AnafService, CookieRules) {
  auto client = NewTestClient();
  ASSERT_TRUE(client->Do("/cookies/first"));
  // The Path attribute is not stored; only names and values are.
  EXPECT_EQ(client->cookieHeader(), "b=2; sess=old");
  ASSERT_TRUE(client->Do("/cookies/second"));
  // "deleted" in any case and an empty value leave b alone; a value without
  // name and a line without "=" are ignored; names and values are trimmed
  // and cut at the first ";"; a later value replaces an earlier one.
  EXPECT_EQ(client->cookieHeader(), "b=2; d=4; e=5=6; sess=new");
  auto r = client->Do("/echo");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(r->body, HasSubstr("\"cookie\":\"b=2; d=4; e=5=6; sess=new\""));
}

TEST_F(AnafService, BodiesCutShortOrOverTheCapAreErrors) {
  // The 4096-byte cap lets each case below exceed it in a different framing.
  auto client = NewTestClient({.maxBody = 4096});
  struct Case {
    const char* path;
    const char* body;  // the answer's body, or the text of the body-read error
    bool ok = false;
    // Failing cases default to BadUpstream; only the over-cap ones override it.
    common::ErrorKind kind = common::ErrorKind::BadUpstream;
  } cases[] = {
      {"/raw/length", "[1,2,3]", true},
      {"/raw/length-unclean", "[1,2,3]", true},  // framing complete: close_notify not needed
      {"/raw/until-close", "[1,2,3]", true},
      {"/raw/until-close-unclean", "connection closed without TLS close_notify"},
      {"/raw/short-length", "unexpected EOF (body cut short)"},
      {"/raw/cut-chunk", "unexpected EOF (body cut short)"},
      {"/raw/big-length", "body over 4096 bytes", false, common::ErrorKind::ResourceExhausted},
      {"/raw/big-chunked", "body over 4096 bytes", false, common::ErrorKind::ResourceExhausted},
      {"/raw/big-until-close", "body over 4096 bytes", false, common::ErrorKind::ResourceExhausted},
  };
  for (const auto& c : cases) {
    auto r = client->Get(c.path);
    if (c.ok) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().text();
      EXPECT_EQ(r->body, c.body) << c.path;
      continue;
    }
    // A success here is reported with its body size.
    ASSERT_FALSE(r) << c.path << " gave " << r->body.size() << " bytes";
    EXPECT_EQ(r.error().text(), std::string("citirea corpului a eșuat: ") + c.body) << c.path;
    EXPECT_EQ(common::KindOf(r.error()), c.kind) << c.path;
  }
}

TEST_F(AnafService, WrongServerNameFailsTheHandshake) {
  // The server's certificate names localhost, so connecting by the IP address fails verification.
  auto client = NewTestClient({.host = fmt::format("127.0.0.1:{}", Apache().Port())});
  auto r = client->ListaMesaje(1, {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("conectarea TLS la ANAF a eșuat: handshake: "));
  EXPECT_THAT(r.error().text(), HasSubstr("certificate verify failed"));
}

TEST_F(AnafService, ASlowAnswerEndsAtTheHopLimit) {
  auto client = NewTestClient({.hopTimeout = 2s});
  // The script sleeps 6 s before answering, past the 2 s hop limit.
  auto r = client->Get("/slow");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "citirea răspunsului a eșuat (renegociere?): i/o timeout");
  EXPECT_TRUE(common::IsKind(r.error(), common::ErrorKind::DeadlineExceeded));
}

// A server that accepts the connection and never says a word.
TEST_F(AnafService, ASilentServerEndsAtTheHopLimit) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel choose; getsockname reads back the chosen port.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes TCP connections in the backlog, but nothing accepts or writes, so the TLS
  // handshake waits out the 300 ms limit.
  ASSERT_EQ(listen(s, 4), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);

  auto client = NewTestClient({.host = fmt::format("localhost:{}", ntohs(a.sin_port)), .hopTimeout = 300ms});
  auto r = client->ListaMesaje(60, {});
  // Closed only after the call, so the listener exists for the whole attempt.
  close(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "conectarea TLS la ANAF a eșuat: handshake: i/o timeout");
  EXPECT_TRUE(common::IsKind(r.error(), common::ErrorKind::DeadlineExceeded));
}

}  // namespace
}  // namespace anaf
