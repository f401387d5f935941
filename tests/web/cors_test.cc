/*
 * Tests the origin allowlist and the Host allowlist, first as plain functions and then as the
 * served API meets them over HTTP. OriginCheck drives originAllowed with the sets CORS builds from
 * a list of entries. OriginOverHTTP checks which CORS headers come back, that preflights always
 * end in 204, and that POSTs from foreign pages are refused before the fake token is touched.
 * HostCheck covers the names ServedHosts derives from a listen address, and HostOverHTTP sends raw
 * requests so that missing, empty, duplicate or odd Host lines can be sent and must all get 421
 * before anything else answers.
 */
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "web/cors.h"

namespace web {
namespace {

TEST(OriginCheck, Matrix) {
  const OriginSets sets = CORS(AllowedOrigins());
  struct Case {
    const char* origin;
    bool allowed;
  };
  for (auto c : {
           Case{"https://app.tindral.ro", true},
           Case{"http://app.tindral.ro:8080", true},
           Case{"https://tindral.ro", true},
           Case{"https://TINDRAL.RO/", true},
           Case{"https://www.tindral.ro", true},
           Case{"http://a.b.tindral.ro:3000", true},
           Case{"chrome-extension://tindral.ro", true},
           Case{"http://localhost:5173", true},
           Case{"https://localhost", true},
           Case{"http://127.0.0.1:8000", true},
           Case{"https://user@app.tindral.ro", true},
           Case{"https://tindral.ro.evil.com", false},
           Case{"https://eviltindral.ro", false},
           Case{"https://app.tindral.ro.attacker.net", false},
           Case{"https://tindral.romania.com", false},
           Case{"https://localhost.evil.com", false},
           Case{"https://127.0.0.1.nip.io", false},
           Case{"https://example.com", false},
           Case{"null", false},
           Case{"", false},
           Case{"tindral.ro", false},
           Case{"https://.tindral.ro", false},
           Case{"https://app.tindral.ro:abc", false},
           Case{"http://[::1]:5184", false},
       }) {
    EXPECT_EQ(originAllowed(c.origin, sets), c.allowed) << c.origin;
  }
}

TEST(OriginCheck, EntryKinds) {
  const OriginSets sets = CORS({"https://Exact.Example:8443/", "*.Suffix.org", "host.net//"});
  EXPECT_TRUE(originAllowed("https://exact.example:8443", sets));
  EXPECT_FALSE(originAllowed("https://exact.example", sets)) << "an exact origin keeps its port";
  EXPECT_FALSE(originAllowed("http://exact.example:8443", sets)) << "and its scheme";
  EXPECT_TRUE(originAllowed("https://a.suffix.org", sets));
  EXPECT_FALSE(originAllowed("https://suffix.org", sets)) << "the bare domain needs its own host entry";
  EXPECT_TRUE(originAllowed("ws://host.net:1", sets));
}

// The origin check as a browser meets it, over HTTP.
class OriginOverHTTP : public ::testing::Test {
 protected:
  // Same declaration-order dependency as in the other fixtures; each test makes its own client
  // from server.
  std::shared_ptr<webtest::FakeClient> fake = std::make_shared<webtest::FakeClient>();
  std::shared_ptr<ChipkeyHandler> handler = NewChipkeyHandlerWithClient(fake);
  webtest::ApiServer server{handler};
};

// These are the seven headers an allowed origin receives; a refused origin, or a request with no
// Origin at all, must receive none of them.
const char* const kCORSHeaders[] = {"Access-Control-Allow-Origin",   "Vary",
                                    "Access-Control-Allow-Credentials", "Access-Control-Allow-Methods",
                                    "Access-Control-Allow-Headers",   "Access-Control-Max-Age",
                                    "Access-Control-Expose-Headers"};

// The mixed-case origin with port 444 is echoed byte for byte, not normalized, and Vary: Origin
// keeps a cache from reusing this answer for a different origin.
TEST_F(OriginOverHTTP, AllowedOriginGetsTheCORSHeaders) {
  auto c = server.Client();
  const std::string origin = "https://Portal.Tindral.ro:444";
  auto r = c->Get("/api/health", {{"Origin", origin}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), origin) << "echoed exactly as sent";
  EXPECT_EQ(r->get_header_value("Vary"), "Origin");
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  EXPECT_EQ(r->get_header_value("Access-Control-Max-Age"), "600");
  EXPECT_EQ(r->get_header_value("Access-Control-Expose-Headers"),
            "Content-Disposition, X-Signature-Level, X-Signature-Warning, X-PDFA-Kept")
      << "the page may read the signed file's name and the level it reached";
}

// OPTIONS answers 204 with an empty body on any path, including a path with no route, so preflight
// handling runs before routing. A refused origin still gets 204, just without any CORS header,
// which leaves the browser to block the real request.
TEST_F(OriginOverHTTP, PreflightAnswers204OnAnyPath) {
  auto c = server.Client();
  for (const char* path : {"/api/sign-pdf", "/api/authenticate", "/no/such/route"}) {
    auto r = c->Options(path, {{"Origin", "https://app.tindral.ro"},
                               {"Access-Control-Request-Method", "POST"}});
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 204) << path;
    EXPECT_TRUE(r->body.empty());
    for (const char* h : kCORSHeaders) EXPECT_TRUE(r->has_header(h)) << path << " " << h;
  }
  auto refused = c->Options("/api/sign", {{"Origin", "https://evil.example"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 204) << "a refused preflight still ends with 204";
  for (const char* h : kCORSHeaders) EXPECT_FALSE(refused->has_header(h)) << h;
}

// A GET from a foreign origin still runs (200) but carries no CORS headers, so the page cannot
// read the body. POSTs from a foreign origin get 403 whatever the path, and authCalls staying at 0
// shows the login never reached the token.
TEST_F(OriginOverHTTP, ForeignPagesReadNothingAndChangeNothing) {
  auto c = server.Client();
  auto get = c->Get("/api/health", {{"Origin", "https://tindral.ro.evil.com"}});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200) << "a GET reaches its endpoint";
  for (const char* h : kCORSHeaders) EXPECT_FALSE(get->has_header(h)) << h;

  for (const char* path : {"/api/authenticate", "/api/sign", "/api/logout", "/no/such/route"}) {
    auto post = c->Post(path, {{"Origin", "https://evil.example"}}, "pin=123456&slot_id=0",
                        "application/x-www-form-urlencoded");
    ASSERT_TRUE(post) << path;
    EXPECT_EQ(post->status, 403) << path;
    EXPECT_EQ(webtest::Body(post),
              nlohmann::json({{"error", "cerere respinsă: pagina de pe care vine nu are voie să folosească "
                                        "agentul de semnare"}}));
  }
  std::lock_guard lock(fake->mu);
  EXPECT_EQ(fake->authCalls, 0) << "the refused login never reached the token";
}

// A client that sends no Origin, as non-browser tools do, is served normally and gets no CORS
// headers.
TEST_F(OriginOverHTTP, NoOriginIsServedWithoutCORSHeaders) {
  auto c = server.Client();
  auto r = c->Post("/api/logout", "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  for (const char* h : kCORSHeaders) EXPECT_FALSE(r->has_header(h)) << h;
}

TEST_F(OriginOverHTTP, RefusedPostIsAnsweredBeforeItsBody) {
  // Only the headers are sent: the refusal must come without waiting for
  // the body, and close the connection so the unread body can never be
  // taken for a next request.
  std::string answer = webtest::RawExchange(
      server.Port(),
      "POST /api/authenticate HTTP/1.1\r\nHost: " + server.Host() + "\r\nOrigin: https://evil.example\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 20\r\n\r\n");
  // The 20 promised body bytes never arrive, so a server that waited for them would give no status
  // here until RawExchange's 10 s ran out.
  EXPECT_EQ(webtest::RawStatus(answer), 403) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  std::lock_guard lock(fake->mu);
  EXPECT_EQ(fake->authCalls, 0);
}

TEST(HostCheck, ServedNames) {
  EXPECT_EQ(ServedHosts("127.0.0.1", 5184), (std::set<std::string>{"127.0.0.1:5184", "localhost:5184", "[::1]:5184"}));
  for (const char* wildcard : {"", "0.0.0.0", "::"}) {
    EXPECT_EQ(ServedHosts(wildcard, 9000), (std::set<std::string>{"127.0.0.1:9000", "localhost:9000", "[::1]:9000"}))
        << "a wildcard listener is named only by loopback names: \"" << wildcard << "\"";
  }
  EXPECT_TRUE(ServedHosts("192.168.1.20", 5184).contains("192.168.1.20:5184")) << "the literal listen host";
  EXPECT_TRUE(ServedHosts("Agent.LAN", 5184).contains("agent.lan:5184"));
  EXPECT_TRUE(ServedHosts("fe80::1", 5184).contains("[fe80::1]:5184")) << "IPv6 literals are bracketed";
  // ::1 is already one of the three loopback names, so nothing is added and the set stays at 3.
  EXPECT_EQ(ServedHosts("::1", 5184).size(), 3u);
  const auto port80 = ServedHosts("127.0.0.1", 80);
  EXPECT_TRUE(port80.contains("localhost")) << "a Host without a port means port 80";
  EXPECT_TRUE(port80.contains("localhost:80"));
  EXPECT_FALSE(ServedHosts("127.0.0.1", 5184).contains("localhost"));
}

// The Host check over HTTP: it runs before anything else answers, so a page
// whose DNS name was rebound to this machine reads no status, no slot and no
// certificate, and cannot even get a preflight through.
class HostOverHTTP : public OriginOverHTTP {
 protected:
  // A raw GET /api/health with the given Host lines (none, one or more) and
  // an allowed Origin.
  std::string GetWith(const std::string& hostLines) {
    // Connection: close makes the server end the exchange after one answer, so RawExchange returns
    // at once instead of waiting.
    return webtest::RawExchange(server.Port(), "GET /api/health HTTP/1.1\r\n" + hostLines +
                                                   "Origin: https://app.tindral.ro\r\nConnection: close\r\n\r\n");
  }
};

// The exact error text every misdirected answer must carry in its JSON body.
const char* const kMisdirected =
    "misdirected request: the Host header must name this agent as 127.0.0.1, localhost or [::1] with its port";

// Checks one 421 answer: the connection is closed, no Access-Control- header appears anywhere, and
// the JSON after the first blank line equals kMisdirected. parse is called with exceptions off, so
// a body that is not JSON becomes a discarded value and fails the comparison instead of throwing.
void ExpectMisdirected(const std::string& answer, const std::string& what) {
  EXPECT_EQ(webtest::RawStatus(answer), 421) << what << "\n" << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << what << "\n" << answer;
  EXPECT_EQ(answer.find("Access-Control-"), std::string::npos) << what << "\n" << answer;
  const auto body = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
  EXPECT_EQ(body, nlohmann::json({{"error", kMisdirected}})) << what << "\n" << answer;
}

TEST_F(HostOverHTTP, OnlyLoopbackNamesWithThePortAreServed) {
  const std::string port = std::to_string(server.Port());
  // A port that can never equal the served one: the served port plus one, with 65535 wrapping to
  // 1.
  const std::string otherPort = std::to_string(server.Port() == 65535 ? 1 : server.Port() + 1);
  struct Case {
    std::string hostLines;
    bool served;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", true},
      {"Host: localhost:" + port + "\r\n", true},
      {"Host: LOCALHOST:" + port + "\r\n", true},
      {"Host: [::1]:" + port + "\r\n", true},
      {"host: 127.0.0.1:" + port + "\r\n", true},
      {"", false},                                              // no Host at all
      {"Host: \r\n", false},                                    // empty
      {"Host: 127.0.0.1\r\n", false},                           // no port means 80
      {"Host: localhost:" + otherPort + "\r\n", false},        // another port
      {"Host: 127.0.0.1:" + port + "0\r\n", false},
      {"Host: localhost:\r\n", false},
      {"Host: [::1]\r\n", false},
      {"Host: ::1:" + port + "\r\n", false},                    // IPv6 without brackets
      {"Host: [::ffff:127.0.0.1]:" + port + "\r\n", false},     // another spelling of loopback
      {"Host: 127.0.0.2:" + port + "\r\n", false},              // not the listen address
      {"Host: 0.0.0.0:" + port + "\r\n", false},
      {"Host: localhost.:" + port + "\r\n", false},
      {"Host: rebind.evil.example:" + port + "\r\n", false},    // a rebound DNS name
      {"Host: 127.0.0.1.nip.io:" + port + "\r\n", false},
      {"Host: app.tindral.ro:" + port + "\r\n", false},         // even the portal's own name
      {"Host: evil.example:" + port + "\r\nHost: 127.0.0.1:" + port + "\r\n", false},
      {"Host: 127.0.0.1:" + port + "\r\nHost: 127.0.0.1:" + port + "\r\n", false},  // two Host lines
  };
  for (const auto& c : cases) {
    const std::string answer = GetWith(c.hostLines);
    if (c.served) {
      EXPECT_EQ(webtest::RawStatus(answer), 200) << c.hostLines << "\n" << answer;
      // A served request must show the health JSON with its version and echo the allowed Origin; a
      // refused one must not show the version anywhere.
      EXPECT_NE(answer.find("\"version\":\"1.9.0\""), std::string::npos) << answer;
      EXPECT_NE(answer.find("Access-Control-Allow-Origin: https://app.tindral.ro"), std::string::npos) << answer;
    } else {
      ExpectMisdirected(answer, c.hostLines);
      EXPECT_EQ(answer.find("1.9.0"), std::string::npos) << answer;
    }
  }
}

// Every case carries a foreign Host, and each kind of route (the status page, slots, an authorized
// GET, a preflight, an unknown path and a POST whose 30 promised body bytes never come) must get
// 421 without waiting for anything more.
TEST_F(HostOverHTTP, EveryMethodAndPathIsCheckedFirst) {
  const std::string foreign = "Host: rebind.evil.example:" + std::to_string(server.Port()) + "\r\n";
  const std::string origin = "Origin: https://app.tindral.ro\r\n";
  struct Case {
    const char* what;
    std::string request;
  };
  const Case cases[] = {
      {"status page", "GET /about HTTP/1.1\r\n" + foreign + "\r\n"},
      {"slots", "GET /api/slots?all=1 HTTP/1.1\r\n" + foreign + origin + "\r\n"},
      {"certificates", "GET /api/certificates HTTP/1.1\r\n" + foreign + "Authorization: Bearer x\r\n\r\n"},
      {"preflight", "OPTIONS /api/sign-pdf HTTP/1.1\r\n" + foreign + origin +
                        "Access-Control-Request-Method: POST\r\n\r\n"},
      {"unknown path", "GET /no/such/route HTTP/1.1\r\n" + foreign + "\r\n"},
      // Only the headers: the answer must not wait for the body.
      {"login", "POST /api/authenticate HTTP/1.1\r\n" + foreign + origin +
                    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 30\r\n\r\n"},
  };
  for (const auto& c : cases) ExpectMisdirected(webtest::RawExchange(server.Port(), c.request), c.what);

  // The same login under the agent's own name goes through.
  const std::string form = "pin=123456&slot_id=0";
  // Content-Length is computed from the form, so the server reads exactly the bytes sent; this is
  // the only login that authCalls may count.
  const std::string login = webtest::RawExchange(
      server.Port(), "POST /api/authenticate HTTP/1.1\r\nHost: localhost:" + std::to_string(server.Port()) +
                         "\r\n" + origin + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                         std::to_string(form.size()) + "\r\n\r\n" + form);
  EXPECT_EQ(webtest::RawStatus(login), 200) << login;
  std::lock_guard lock(fake->mu);
  EXPECT_EQ(fake->authCalls, 1) << "only the login under the agent's own name reached the token";
}

TEST(HostCheckListen, TheLiteralListenHostIsServed) {
  // 127.0.0.2 is loopback on Linux, yet not one of the loopback names: it is
  // served only because the agent listens on it by that literal.
  auto fake = std::make_shared<webtest::FakeClient>();
  webtest::ApiServer server(NewChipkeyHandlerWithClient(fake), "127.0.0.2:0");
  const std::string port = std::to_string(server.Port());
  httplib::Client c("127.0.0.2", server.Port());
  c.set_connection_timeout(std::chrono::seconds(5));
  for (const char* name : {"127.0.0.2", "localhost", "127.0.0.1", "[::1]"}) {
    auto r = c.Get("/api/health", {{"Host", std::string(name) + ":" + port}});
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status, 200) << name;
  }
  auto other = c.Get("/api/health", {{"Host", "127.0.0.3:" + port}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 421);
  EXPECT_EQ(webtest::Body(other), nlohmann::json({{"error", kMisdirected}}));
}

}  // namespace
}  // namespace web
