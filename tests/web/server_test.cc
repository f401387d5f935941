// The server as a whole: listening, stopping, and bad input that must never
// bring it down or reach the token.
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "common/log.h"

namespace web {
namespace {

using nlohmann::json;
using webtest::Body;

// Tests Listen, Serve and ServeQuiet end to end: address errors, a closed listener, access
// logging, and a BadInput fixture that feeds broken requests to a FakeClient-backed ApiServer and
// checks it keeps answering /api/health. Listen with ":0" binds a free port that Port reports.
// Serving on a closed listener fails with ErrServerClosed, and Stop returns the same error.
// Malformed traffic is sent through RawExchange so it reaches the server unrepaired, and the
// fake's authCalls, read under its mutex, shows that no broken form reached authentication.
TEST(Listen, AddressInUseAndBadAddresses) {
  auto first = Listen("127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().text();
  // Binding a second listener to the first's actual port forces the in-use error. Its text follows
  // the "listen tcp <addr>: bind: ..." form.
  const std::string taken = "127.0.0.1:" + std::to_string((*first)->Port());
  auto second = Listen(taken);
  ASSERT_FALSE(second);
  EXPECT_TRUE(common::Is(second.error(), ErrAddressInUse)) << second.error().text();
  EXPECT_EQ(second.error().text(), "listen tcp " + taken + ": bind: address already in use");

  // Each of these fails with an error that is not ErrAddressInUse yet starts with the same prefix:
  // no host, a named port, a port above 65535, an unclosed bracket, and too many colons.
  for (const char* bad : {"5184", "127.0.0.1:http", "127.0.0.1:70000", "[::1:5184", "a:b:5184"}) {
    auto l = Listen(bad);
    ASSERT_FALSE(l) << bad;
    EXPECT_FALSE(common::Is(l.error(), ErrAddressInUse)) << bad;
    EXPECT_TRUE(l.error().text().starts_with(std::string("listen tcp ") + bad)) << l.error().text();
  }
}

TEST(Listen, ClosedListenerFreesThePortAndServingEnds) {
  auto fake = std::make_shared<webtest::FakeClient>();
  int port = 0;
  {
    auto l = Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    port = (*l)->Port();
    (*l)->Close();  // before serving: serving refuses to start
    auto st = ServeQuiet(NewChipkeyHandlerWithClient(fake), **l);
    ASSERT_FALSE(st);
    EXPECT_TRUE(common::Is(st.error(), ErrServerClosed));
  }
  auto again = Listen("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(again) << again.error().text();

  webtest::ApiServer server(NewChipkeyHandlerWithClient(fake));
  ASSERT_EQ(server.Client()->Get("/api/health")->status, 200);
  // Stop makes serving return ErrServerClosed, the same error as serving on a listener that was
  // closed beforehand.
  auto st = server.Stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(common::Is(st.error(), ErrServerClosed));
}

// Serve writes an access-log line for each request. The ApiServer path must log nothing for the
// same request.
TEST(Serve, AccessLogOnlyWhenNotQuiet) {
  common::log::Capture log;
  auto fake = std::make_shared<webtest::FakeClient>();
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::thread t([&] { (void)Serve(NewChipkeyHandlerWithClient(fake), **l); });
  httplib::Client c("127.0.0.1", (*l)->Port());
  EXPECT_EQ(c.Get("/api/health")->status, 200);
  (*l)->Close();
  t.join();
  EXPECT_TRUE(log.Contains("GET /api/health")) << log.Text();

  common::log::Capture quiet;
  webtest::ApiServer server(NewChipkeyHandlerWithClient(fake));
  EXPECT_EQ(server.Client()->Get("/api/health")->status, 200);
  (void)server.Stop();
  EXPECT_FALSE(quiet.Contains("/api/health")) << quiet.Text();
}

// Each test gets its own fake and server. ExpectStillServing after every bad request shows the
// server survived that request.
class BadInput : public ::testing::Test {
 protected:
  std::shared_ptr<webtest::FakeClient> fake = std::make_shared<webtest::FakeClient>();
  webtest::ApiServer server{NewChipkeyHandlerWithClient(fake)};

  void ExpectStillServing() {
    auto r = server.Client()->Get("/api/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
};

// An exception thrown by the fake's slots call becomes a plain 500 JSON body, with no exception
// text exposed in a header.
TEST_F(BadInput, FailingEndpointAnswers500AndServingGoesOn) {
  common::log::Capture log;
  {
    // Held because server threads read the fake's fields under the same mutex.
    std::lock_guard lock(fake->mu);
    fake->throwOnSlots = true;
  }
  auto r = server.Client()->Get("/api/slots");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(Body(r), json({{"error", "internal server error"}}));
  EXPECT_FALSE(r->has_header("EXCEPTION_WHAT"));
  {
    std::lock_guard lock(fake->mu);
    fake->throwOnSlots = false;
  }
  ExpectStillServing();
}

TEST_F(BadInput, MalformedBodiesAreEmptyForms) {
  const std::string host = "Host: " + server.Host() + "\r\n";
  // Builds a raw POST whose Content-Length matches the body exactly. Only the framing cases below
  // announce a different length.
  auto auth = [&host](const std::string& contentType, const std::string& body) {
    return "POST /api/authenticate HTTP/1.1\r\n" + host + "Content-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // status 0: the server answers 400 but may close with body bytes still
  // unread, and the kernel's reset can overtake the answer; what matters is
  // that it never succeeds, never fails with 500 and never reaches the token.
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // A bad percent escape and a JSON body both get a definite 400. The multipart and framing cases
  // may also end in a reset, which is why they use status 0.
  const Case cases[] = {
      {"bad escape", auth("application/x-www-form-urlencoded", "pin=%zz&slot_id=0"), 400},
      {"no boundary", auth("multipart/form-data", "--x\r\nContent-Disposition: form-data; name=\"pin\"\r\n\r\n1\r\n--x--\r\n"),
       0},
      {"truncated multipart",
       auth("multipart/form-data; boundary=x",
            "--x\r\nContent-Disposition: form-data; name=\"pin\"\r\n\r\n123456\r\n--x\r\nContent-Disposition: form-data; "
            "name=\"slot_id\"\r\n\r\n0"),
       0},
      {"garbage multipart", auth("multipart/form-data; boundary=x", std::string("\x00\xff--y\r\n\r\n", 9)), 0},
      {"json instead of a form", auth("application/json", R"({"pin":"123456","slot_id":"0"})"), 400},
      {"body shorter than announced",
       "POST /api/authenticate HTTP/1.1\r\n" + host + "Content-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 100\r\n\r\npin=1",
       0},
      {"chunked garbage",
       "POST /api/authenticate HTTP/1.1\r\n" + host + "Content-Type: application/x-www-form-urlencoded\r\n"
       "Transfer-Encoding: chunked\r\n\r\nzz\r\npin=1\r\n",
       0},
  };
  for (const auto& tc : cases) {
    std::string answer = webtest::RawExchange(server.Port(), tc.request);
    if (tc.status) {
      EXPECT_EQ(webtest::RawStatus(answer), tc.status) << tc.name << "\n" << answer;
    } else {
      EXPECT_NE(webtest::RawStatus(answer), 200) << tc.name << "\n" << answer;
      EXPECT_NE(webtest::RawStatus(answer), 500) << tc.name << "\n" << answer;
    }
    ExpectStillServing();
  }
  // Checked once after all the cases: not one of them may have produced an authentication call.
  std::lock_guard lock(fake->mu);
  EXPECT_EQ(fake->authCalls, 0) << "no half-read form reached the token";
}

// Method and path pairs that are not registered get 404. An oversized header, an oversized path
// and a request line without a method must never yield 200 or 500.
TEST_F(BadInput, WrongMethodsAndLongHeaders) {
  auto c = server.Client();
  EXPECT_EQ(c->Get("/api/authenticate")->status, 404);
  EXPECT_EQ(c->Get("/api/sign")->status, 404);
  EXPECT_EQ(c->Post("/api/health", "", "text/plain")->status, 404);
  EXPECT_EQ(c->Put("/api/sign", "data=x", "application/x-www-form-urlencoded")->status, 404);
  EXPECT_EQ(c->Delete("/api/logout")->status, 404);

  // A 64 KiB value, used both as a header value and as a path segment.
  const std::string longValue(64 * 1024, 'a');
  std::string answer = webtest::RawExchange(
      server.Port(), "GET /api/health HTTP/1.1\r\nHost: " + server.Host() + "\r\nAuthorization: Bearer " + longValue +
                         "\r\n\r\n");
  EXPECT_NE(webtest::RawStatus(answer), 200);
  EXPECT_NE(webtest::RawStatus(answer), 500);
  answer = webtest::RawExchange(server.Port(),
                                "GET /api/" + longValue + " HTTP/1.1\r\nHost: " + server.Host() + "\r\n\r\n");
  EXPECT_NE(webtest::RawStatus(answer), 500);
  answer = webtest::RawExchange(server.Port(), "NONSENSE\r\n\r\n");
  EXPECT_NE(webtest::RawStatus(answer), 500);
  ExpectStillServing();

  // A 7000-byte bearer still reaches the handler and is refused with 401, not cut off by header
  // limits.
  auto longBearer = c->Get("/api/certificates", {{"Authorization", "Bearer " + std::string(7000, 'b')}});
  ASSERT_TRUE(longBearer);
  EXPECT_EQ(longBearer->status, 401);
}

}  // namespace
}  // namespace web
