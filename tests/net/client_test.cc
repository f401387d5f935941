// The bounded HTTP client against loopback servers that answer well, stall,
// trickle, send too much, redirect, or pose as a proxy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "net/client.h"
#include "net/curl_kind.h"
#include "raw_server.h"
#include "testpki/testpki.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using common::ErrorKind;
using common::KindName;
using nettest::Answer;
using nettest::Connection;
using nettest::RawRequest;
using nettest::RawServer;

// Default limits for these tests: two seconds for connecting and in total, and a 1 MiB body cap
// unless a smaller one is passed. The other fields keep their defaults, under which the redirect
// test gets a 302 back instead of following it.
Limits Short(size_t maxBodyBytes = 1 << 20) {
  return Limits{.connect = 2s, .total = 2s, .maxBodyBytes = maxBodyBytes};
}

// Throws when Create fails, so a test stops at once instead of running against an unusable client.
Client MakeClient() {
  auto c = Client::Create();
  if (!c) throw std::runtime_error(c.error().text());
  return std::move(*c);
}

// A server with a fixed answer for every request.
RawServer Fixed(std::string answer) {
  // The answer is copied into the handler, so every connection gets the same bytes whatever it
  // asked for.
  return RawServer([answer](const RawRequest&, Connection& c) { c.Send(answer); });
}

// A non-2xx status is still a successful fetch: the caller gets the status and body and decides
// what they mean.
TEST(ClientTest, AnswersOfAnyStatusComeBackWithTheirBody) {
  for (int status : {200, 404, 500}) {
    SCOPED_TRACE(status);
    RawServer server = Fixed(Answer(status, "body " + std::to_string(status)));
    Client client = MakeClient();
    auto r = client.Fetch({.url = server.URL("/x")}, Short());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, "body " + std::to_string(status));
    EXPECT_FALSE(r->truncated);
  }
}

// One client makes three requests in turn: the POST with body, headers and credentials; then a GET
// that must carry none of them; then a user name alone, which must send no authorization header.
TEST(ClientTest, PostSendsBodyHeadersAndCredentialsOnlyWhereAsked) {
  RawServer server = Fixed(Answer(200, "ok"));
  Client client = MakeClient();
  Request post{.method = Method::Post,
               .url = server.URL("/post"),
               .headers = {"Content-Type: application/x-test", "X-Extra: 1"},
               .body = std::string("a\0b", 3),
               .username = "user",
               .password = "secret"};
  ASSERT_TRUE(client.Fetch(post, Short()).has_value());
  // The same client next makes a plain GET: nothing of the POST may linger
  // on the reused handle.
  ASSERT_TRUE(client.Fetch({.url = server.URL("/get")}, Short()).has_value());
  // A user name without a password sends no credentials.
  ASSERT_TRUE(client.Fetch({.url = server.URL("/half"), .username = "user"}, Short()).has_value());

  // The server's parser lowercases header names, so lookups use lowercase keys.
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  // The body holds a NUL byte, so it must be sent by its length, not as a C string.
  EXPECT_EQ(seen[0].body, std::string("a\0b", 3));
  EXPECT_EQ(seen[0].headers["content-type"], "application/x-test");
  EXPECT_EQ(seen[0].headers["x-extra"], "1");
  // The Basic authorization value built from the user name and password given above.
  EXPECT_EQ(seen[0].headers["authorization"], "Basic dXNlcjpzZWNyZXQ=");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/get");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].headers.count("x-extra"), 0u);
  EXPECT_EQ(seen[1].headers.count("authorization"), 0u);
  EXPECT_EQ(seen[2].headers.count("authorization"), 0u);
}

// The 300 ms total limit is far below the 2 s connect limit, so each case must fail on the
// whole-exchange deadline: a silent server, one stuck mid-body, and one that trickles bytes.
TEST(ClientTest, SlowServersAreGivenUpAtTheTotalLimit) {
  struct Case {
    const char* name;
    RawServer::Handler handler;
  };
  const std::vector<Case> cases = {
      {"accepts and never answers",
       [](const RawRequest&, Connection& c) {
         // Pause returns false only once the server stops, so this connection stays open and
         // silent until the test ends.
         while (c.Pause(50ms)) {
         }
       }},
      {"answers the head, then stalls in the body",
       [](const RawRequest&, Connection& c) {
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
         while (c.Pause(50ms)) {
         }
       }},
      // Bytes keep coming, so only a limit on the whole exchange ends it.
      {"trickles a byte at a time",
       [](const RawRequest&, Connection& c) {
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
         // Send fails once the client hangs up, which ends the trickle.
         while (c.Send("x") && c.Pause(20ms)) {
         }
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawServer server(tc.handler);
    Client client = MakeClient();
    auto r = client.Fetch({.url = server.URL("/slow")}, {.connect = 2s, .total = 300ms, .maxBodyBytes = 1 << 20});
    ASSERT_FALSE(r.has_value());
    // Kinds are compared by name, so a failure prints readable text instead of a number.
    EXPECT_EQ(KindName(common::KindOf(r.error())), KindName(ErrorKind::DeadlineExceeded)) << r.error().text();
    EXPECT_NE(r.error().text().find("timed out"), std::string::npos) << r.error().text();
  }
}

// Destroying the server closes its listening socket, so the saved URL points at a port with no
// listener. The error carries status 0 because no answer ever came.
TEST(ClientTest, NothingListeningIsUnavailable) {
  std::string url;
  {
    RawServer gone = Fixed("");
    url = gone.URL("/");
  }
  Client client = MakeClient();
  auto r = client.Fetch({.url = url}, Short());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(KindName(common::KindOf(r.error())), KindName(ErrorKind::Unavailable)) << r.error().text();
  EXPECT_EQ(StatusOf(r.error()), 0);
}

// Each case sends 1001 bytes against a 1000-byte cap, framed four different ways. The client must
// refuse every one with the same text and kind, while still reporting the 200 status it saw.
TEST(ClientTest, BodiesOverTheCapAreRefused) {
  constexpr size_t kCap = 1000;
  const std::string big(kCap + 1, 'x');
  struct Case {
    const char* name;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"announced by Content-Length", Answer(200, big)},
      {"ended by closing the connection", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3e9\r\n" + big +
                      "\r\n0\r\n\r\n"},
      {"in many small chunks", [&] {
         std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
         // Chunks of up to ten bytes, each headed by "a", the hexadecimal length 10.
         for (size_t i = 0; i < kCap + 1; i += 10) out += "a\r\n" + big.substr(i, 10) + "\r\n";
         return out + "0\r\n\r\n";
       }()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawServer server = Fixed(tc.answer);
    Client client = MakeClient();
    auto r = client.Fetch({.url = server.URL("/big")}, Short(kCap));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "response body larger than 1000 bytes");
    EXPECT_EQ(KindName(common::KindOf(r.error())), KindName(ErrorKind::ResourceExhausted));
    EXPECT_EQ(StatusOf(r.error()), 200);

    // Streamed, the cap counts what the sink was given.
    size_t streamed = 0;
    // With Stream, the sink must receive no more than the cap in total before the error ends the
    // transfer.
    auto s = client.Stream({.url = server.URL("/big")}, Short(kCap), [&](std::string_view chunk) {
      streamed += chunk.size();
      return common::Ok();
    });
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), "response body larger than 1000 bytes");
    EXPECT_LE(streamed, kCap);
  }
  // A body of exactly the cap is whole, with or without a length.
  for (const std::string& answer :
       {Answer(200, big.substr(1)), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big.substr(1)}) {
    RawServer server = Fixed(answer);
    Client client = MakeClient();
    auto r = client.Fetch({.url = server.URL("/exact")}, Short(kCap));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->body.size(), kCap);
  }
}

// With OverCap::Truncate, an over-cap body is not an error. The first 1000 bytes come back with
// truncated set, whether the length was announced or the body was ended by closing.
TEST(ClientTest, TruncateKeepsTheFirstBytes) {
  constexpr size_t kCap = 1000;
  const std::string big = std::string(kCap, 'a') + std::string(5000, 'b');
  for (const std::string& answer : {Answer(200, big), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big}) {
    RawServer server = Fixed(answer);
    Client client = MakeClient();
    Limits limits = Short(kCap);
    limits.overCap = OverCap::Truncate;
    auto r = client.Fetch({.url = server.URL("/big")}, limits);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->body, std::string(kCap, 'a'));
    EXPECT_TRUE(r->truncated);
  }
}

// Stream passes the body to the sink and leaves the result body empty. A sink error ends the
// transfer and comes back unchanged, text and kind.
TEST(ClientTest, StreamHandsTheBodyOverAndASinkErrorStopsIt) {
  std::string body;
  // The body is 8890 bytes of distinct numbered pieces, so any lost, repeated or reordered chunk
  // changes the joined result.
  for (int i = 0; i < 2000; i++) body += std::to_string(i) + ",";
  RawServer server = Fixed(Answer(200, body));
  Client client = MakeClient();
  std::string got;
  auto r = client.Stream({.url = server.URL("/s")}, Short(), [&](std::string_view chunk) {
    got.append(chunk);
    return common::Ok();
  });
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(got, body);

  auto stopped = client.Stream({.url = server.URL("/s")}, Short(), [](std::string_view) -> common::Status {
    return common::Fail(common::Error::New(ErrorKind::InvalidArgument, "sink refused"));
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().text(), "sink refused");
  EXPECT_EQ(KindName(common::KindOf(stopped.error())), KindName(ErrorKind::InvalidArgument));
}

// Serves /to and redirects every other path as the handler's table says.
RawServer Redirecting(std::map<std::string, std::string> locations, int status = 302) {
  // Paths in the table answer with an empty body and a Location header. Any other path answers 200
  // and echoes its target, method and body, so the test can see how the request arrived.
  return RawServer([locations, status](const RawRequest& r, Connection& c) {
    if (auto it = locations.find(r.target); it != locations.end()) {
      c.Send(Answer(status, "", {"Location: " + it->second}));
    } else {
      c.Send(Answer(200, "arrived at " + r.target + " by " + r.method + " with " + r.body));
    }
  });
}

// With default limits, a 302 comes back as the answer itself. With three redirects allowed, the
// client follows to /to. A path that redirects to itself runs out of redirects and ends as
// BadUpstream.
TEST(ClientTest, RedirectsAreFollowedOnlyWhenAllowed) {
  RawServer server = Redirecting({{"/from", "/to"}, {"/loop", "/loop"}});
  Client client = MakeClient();
  Limits limits = Short();

  auto refused = client.Fetch({.url = server.URL("/from")}, limits);
  ASSERT_TRUE(refused.has_value()) << refused.error().text();
  EXPECT_EQ(refused->status, 302);

  limits.maxRedirects = 3;
  auto followed = client.Fetch({.url = server.URL("/from")}, limits);
  ASSERT_TRUE(followed.has_value()) << followed.error().text();
  EXPECT_EQ(followed->status, 200);
  // The echo shows a GET with an empty body arriving at /to.
  EXPECT_EQ(followed->body, "arrived at /to by GET with ");

  auto loop = client.Fetch({.url = server.URL("/loop")}, limits);
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(KindName(common::KindOf(loop.error())), KindName(ErrorKind::BadUpstream)) << loop.error().text();
}

// Even when redirects are allowed, a Location with a file or ftp scheme ends in BadUpstream
// instead of being fetched.
TEST(ClientTest, RedirectsLeadOnlyToWebAddresses) {
  RawServer server = Redirecting({{"/file", "file:///etc/hostname"}, {"/ftp", "ftp://127.0.0.1/x"}});
  Client client = MakeClient();
  Limits limits = Short();
  limits.maxRedirects = 3;
  for (const char* path : {"/file", "/ftp"}) {
    SCOPED_TRACE(path);
    auto r = client.Fetch({.url = server.URL(path)}, limits);
    ASSERT_FALSE(r.has_value()) << r->body;
    EXPECT_EQ(KindName(common::KindOf(r.error())), KindName(ErrorKind::BadUpstream)) << r.error().text();
  }
}

// A 307 or 308 must resend the same method, body and content type to the new path, so the server
// sees two requests.
TEST(ClientTest, TemporaryAndPermanentRedirectsSendThePostAgain) {
  for (int status : {307, 308}) {
    SCOPED_TRACE(status);
    RawServer server = Redirecting({{"/tsa", "/tsa-moved"}}, status);
    Client client = MakeClient();
    Limits limits = Short();
    limits.maxRedirects = 1;
    auto r = client.Fetch({.method = Method::Post,
                           .url = server.URL("/tsa"),
                           .headers = {"Content-Type: application/timestamp-query"},
                           .body = "the query"},
                          limits);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->body, "arrived at /tsa-moved by POST with the query");
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].headers["content-type"], "application/timestamp-query");
  }
}

// Scheme and syntax are checked before any connection is made, and Fetch and CheckURL give the
// same text. The uppercase HTTPS case shows that the scheme check ignores case.
TEST(ClientTest, OnlyWebAddressesAreAccepted) {
  struct Case {
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"file:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"ftp://127.0.0.1/x", "unsupported protocol scheme \"ftp\""},
      {"gopher://127.0.0.1/x", "unsupported protocol scheme \"gopher\""},
      {"HTTP://[::1", "invalid URL"},
      {"", "invalid URL"},
  };
  Client client = MakeClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = client.Fetch({.url = c.url}, Short());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(KindName(common::KindOf(r.error())), KindName(ErrorKind::InvalidArgument));
    auto check = CheckURL(c.url);
    ASSERT_FALSE(check.has_value());
    EXPECT_EQ(check.error().text(), c.want);
  }
  EXPECT_TRUE(CheckURL("HTTPS://example.invalid/x").has_value());
}

// Any zero time limit or zero body cap makes Fetch fail before sending anything, as the empty
// request log shows.
TEST(ClientTest, LimitsMustBeGiven) {
  RawServer server = Fixed(Answer(200, "ok"));
  Client client = MakeClient();
  const std::vector<Limits> unset = {
      Limits{},
      {.connect = 1s, .total = 1s, .maxBodyBytes = 0},
      {.connect = 0s, .total = 1s, .maxBodyBytes = 10},
      {.connect = 1s, .total = 0s, .maxBodyBytes = 10},
  };
  for (const auto& limits : unset) {
    auto r = client.Fetch({.url = server.URL("/")}, limits);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "HTTP client limits not set: time limits and body size must be positive");
  }
  EXPECT_TRUE(server.Requests().empty());
}

using testsupport::ScopedEnv;

// The proxy answers every request with its own body, so the body shows which server answered.
// Loopback targets, by number and by name, must go direct even though the proxy variables list no
// exceptions.
TEST(ClientTest, LoopbackIsNeverReachedThroughAProxy) {
  RawServer target = Fixed(Answer(200, "from the service"));
  RawServer proxy = Fixed(Answer(200, "from the proxy"));
  // proxy.URL("") gives the bare scheme, host and port, the form a proxy variable takes.
  ScopedEnv httpProxy("http_proxy", proxy.URL(""));
  ScopedEnv noProxyUpper("NO_PROXY", "");
  ScopedEnv noProxyLower("no_proxy", "");
  Client client = MakeClient();
  const std::string port = std::to_string(target.Port());
  for (const std::string& url : {"http://127.0.0.1:" + port + "/api/health", "http://localhost:" + port + "/api/health"}) {
    SCOPED_TRACE(url);
    auto r = client.Fetch({.url = url}, Short());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->body, "from the service");
  }
  EXPECT_TRUE(proxy.Requests().empty());

  // Other hosts go through the configured proxy unless the request says no.
  // 0.0.0.0 is not a loopback name, yet Linux connects it to the local
  // listener, so neither way leaves the machine.
  const std::string other = "http://0.0.0.0:" + port + "/api/health";
  auto viaProxy = client.Fetch({.url = other}, Short());
  ASSERT_TRUE(viaProxy.has_value()) << viaProxy.error().text();
  EXPECT_EQ(viaProxy->body, "from the proxy");
  // Setting noProxy on the request bypasses the proxy for a host that would otherwise use it,
  // leaving exactly one proxy request in total.
  auto direct = client.Fetch({.url = other, .noProxy = true}, Short());
  ASSERT_TRUE(direct.has_value()) << direct.error().text();
  EXPECT_EQ(direct->body, "from the service");
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

// The moved-to client must keep fetching after the first one has already made a request, so the
// move must carry whatever state Fetch uses.
TEST(ClientTest, MovedClientKeepsWorking) {
  RawServer server = Fixed(Answer(200, "ok"));
  Client first = MakeClient();
  ASSERT_TRUE(first.Fetch({.url = server.URL("/1")}, Short()).has_value());
  Client second = std::move(first);
  auto r = second.Fetch({.url = server.URL("/2")}, Short());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body, "ok");
}

}  // namespace
}  // namespace net
