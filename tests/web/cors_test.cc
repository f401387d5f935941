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
  std::shared_ptr<webtest::FakeClient> fake = std::make_shared<webtest::FakeClient>();
  std::shared_ptr<ChipkeyHandler> handler = NewChipkeyHandlerWithClient(fake);
  webtest::ApiServer server{handler};
};

const char* const kCORSHeaders[] = {"Access-Control-Allow-Origin", "Vary", "Access-Control-Allow-Credentials",
                                    "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
                                    "Access-Control-Max-Age"};

TEST_F(OriginOverHTTP, AllowedOriginGetsTheSixHeaders) {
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
}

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
      "POST /api/authenticate HTTP/1.1\r\nHost: x\r\nOrigin: https://evil.example\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 20\r\n\r\n");
  EXPECT_EQ(webtest::RawStatus(answer), 403) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  std::lock_guard lock(fake->mu);
  EXPECT_EQ(fake->authCalls, 0);
}

}  // namespace
}  // namespace web
