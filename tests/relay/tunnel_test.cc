// Pairing and the tunnel against the Python test broker over TLS on
// loopback: handshakes and their failures, liveness, redial delays, restart,
// stop, the SPKI pin, plain ws:// and hostile frames.
#include <future>
#include <list>
#include <regex>
#include <sstream>

#include "common/log.h"
#include "common/text.h"
#include "relay/connection.h"
#include "relay/enroll.h"
#include "relay/stores.h"
#include "relay/tunnel.h"
#include "relay_broker/broker_process.h"
#include "relay_fixture.h"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::RelayBroker;

class TunnelTest : public HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    // The agent checks the broker's certificate against the CA file named here, so the test
    // broker's own CA is the one trusted; the third argument overwrites any value already set.
    setenv("SSL_CERT_FILE", broker.caFile().c_str(), 1);
    cfg.BrokerURL = broker.URL();
    cfg.AgentName = "Laptop contabilitate";
    cfg.limits.handshake = 5s;
    cfg.limits.answer = 5s;
    // Three seconds of silence ends a tunnel; PingsKeepTheTunnelAndSilenceEndsIt lowers this to 2
    // s to keep its run short.
    cfg.limits.idle = 3s;
    cfg.limits.write = 5s;
    // Redial delays start at firstDelay and double while the current delay is below doubleBelow:
    // 20, 40, 80, 160, 320 ms, then 320 < 600 gives 640 ms, and since 640 is not below 600 it
    // stays 640 ms from then on.
    cfg.limits.firstDelay = 20ms;
    cfg.limits.doubleBelow = 600ms;
  }
  void TearDown() override {
    // A test that failed half-way leaves its tunnel running: end it here.
    stop.Close();
    // A future from std::async blocks in its destructor until the task ends, so a tunnel that
    // ignores stop would hang the whole binary; aborting after 20 s turns that into a visible
    // crash.
    for (auto& run : runs) {
      if (run.valid() && run.wait_for(20s) != std::future_status::ready) std::abort();
    }
    unsetenv("SSL_CERT_FILE");
    HomeTest::TearDown();
  }

  // Makes a fresh identity and has the broker register its public key, so handshakes made with it
  // are authenticated.
  Identity Registered() {
    auto id = NewIdentity();
    EXPECT_TRUE(id);
    broker.Command({{"cmd", "register"}, {"pub", id->PubB64()}});
    return *id;
  }

  // Run on a thread of its own until stop is raised.
  std::future<common::Status>& Start(const Identity& id) {
    // The identity is captured by value, so the caller's copy may go away. Runs are kept in a
    // std::list because push_back there never moves existing elements, which keeps the reference
    // returned below valid.
    runs.push_back(std::async(std::launch::async, [this, id] { return relay::Run(id, stop, cfg); }));
    return runs.back();
  }
  // Closing the shared stop ends every tunnel this test started, not only run. The 20 s bound
  // mirrors TearDown, and get() may be called only once per future.
  common::Status Finish(std::future<common::Status>& run) {
    stop.Close();
    if (run.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not end after stop";
      std::abort();
    }
    return run.get();
  }
  // Send hands the broker a JSON frame to serialise; SendRaw passes text unchanged, so malformed
  // or non-JSON frames reach the agent as written.
  void Send(json frame) { broker.Command({{"cmd", "send"}, {"frame", std::move(frame)}}); }
  void SendRaw(const std::string& text) { broker.Command({{"cmd", "send_raw"}, {"text", text}}); }
  // A ping frame answered on the current tunnel proves it still serves.
  void ExpectServing(const std::string& id) {
    Send({{"t", "ping"}, {"id", id}});
    auto pong = broker.NextFrame("pong");
    ASSERT_TRUE(pong) << "no pong for " << id;
    EXPECT_EQ((*pong)["frame"], json({{"t", "pong"}, {"id", id}}));
  }
  // Polls the captured log every 10 ms; returns false once limit has passed without the needle
  // appearing.
  bool WaitForLog(const std::string& needle, std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!log.Contains(needle)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  RelayBroker broker;
  Config cfg;
  common::OneShot stop;
  common::log::Capture log;
  std::list<std::future<common::Status>> runs;
};

TEST_F(TunnelTest, PairingAcceptedThenTheTunnelAuthenticates) {
  // An expected token serial is stored first so that the check below can show pairing clears it.
  ASSERT_TRUE(SaveExpectedTokenSerial("OLD-SERIAL"));

  auto id = Enroll("ABCD-1234", cfg);
  ASSERT_TRUE(id) << id.error().text();
  auto enroll = broker.Next("enroll");
  ASSERT_TRUE(enroll);
  EXPECT_EQ((*enroll)["frame"], json({{"t", "enroll"}, {"code", "ABCD-1234"}, {"a_pub", id->PubB64()},
                                      {"name", "Laptop contabilitate"}}));
  // The key file must be readable only by its owner and the app directory closed to others.
  EXPECT_EQ(Mode(AppDir() / "agent.key"), 0600u);
  EXPECT_EQ(Mode(AppDir()), 0700u);
  EXPECT_EQ(LoadExpectedTokenSerial(), "") << "pairing forgets the expected token";

  auto loaded = LoadIdentity();
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->AgentID(), id->AgentID());

  std::vector<bool> status;
  std::mutex statusMu;
  // OnStatus is called from the tunnel's thread, hence the mutex; the expected sequence is one
  // true when authenticated and one false when the stop ends the tunnel.
  cfg.OnStatus = [&](bool up) {
    std::lock_guard lock(statusMu);
    status.push_back(up);
  };
  auto& run = Start(**loaded);
  auto hello = broker.Next("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["frame"], json({{"t", "hello"}, {"agent_id", id->AgentID()}})) << "no fingerprint without a token";
  ASSERT_TRUE(broker.Next("auth_ok"));
  ExpectServing("p1");
  EXPECT_TRUE(WaitForLog("[relay] tunel activ (agent=" + id->AgentID() + ") către " + broker.URL()));

  // A successful Run after stop returns an OK status, and the broker then sees the connection
  // closed.
  EXPECT_TRUE(Finish(run));
  EXPECT_TRUE(broker.Next("closed"));
  EXPECT_FALSE(log.Contains("tunel închis")) << "a stop is not logged";
  std::lock_guard lock(statusMu);
  EXPECT_EQ(status, (std::vector<bool>{true, false}));
}

// A refused or timed-out pairing must leave an existing key byte for byte as it was, and must not
// create one when none exists.
TEST_F(TunnelTest, PairingRefusedOrUnansweredWritesNothing) {
  auto earlier = NewIdentity();
  ASSERT_TRUE(earlier && earlier->Store());
  std::string keyFile = testsupport::ReadFile(AppDir() / "agent.key");

  broker.Command({{"cmd", "set"}, {"enroll", "refuse"}});
  auto refused = Enroll("WRONG", cfg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "împerechere respinsă: cod invalid sau expirat");
  EXPECT_EQ(testsupport::ReadFile(AppDir() / "agent.key"), keyFile) << "the paired key stays in force";

  broker.Command({{"cmd", "set"}, {"enroll", "silent"}});
  // A short answer limit makes the silent broker fail fast; the error carries the DeadlineExceeded
  // kind as well as its text.
  cfg.limits.answer = 300ms;
  auto silent = Enroll("SLOW", cfg);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text(), "releul nu a răspuns: read: i/o timeout");
  EXPECT_TRUE(common::IsKind(silent.error(), common::ErrorKind::DeadlineExceeded));
  EXPECT_EQ(testsupport::ReadFile(AppDir() / "agent.key"), keyFile);

  // With the key removed, a failed pairing must not leave a new key file behind.
  std::filesystem::remove(AppDir() / "agent.key");
  broker.Command({{"cmd", "set"}, {"enroll", "refuse"}});
  EXPECT_FALSE(Enroll("WRONG", cfg));
  EXPECT_FALSE(std::filesystem::exists(AppDir() / "agent.key"));
}

// Each case sets one broker handshake mode and makes a single attempt with runOnce, which returns
// its error instead of redialling as Run does.
TEST_F(TunnelTest, HandshakeFailures) {
  auto known = Registered();
  auto unknown = NewIdentity();
  ASSERT_TRUE(unknown);
  struct Case {
    std::string mode;
    const Identity* id;
    std::string error;  // whole text, or a prefix ending in "..."
  } cases[] = {
      {"ready-first", &known, "răspuns neașteptat: ready prea devreme"},
      {"refuse-auth", &known, "autentificare eșuată: acces interzis"},
      {"normal", &*unknown, "autentificare eșuată: agent necunoscut"},
      {"bad-nonce", &known, "nonce invalid: illegal base64 data at input byte ..."},
      {"silent", &known, "read: i/o timeout"},
  };
  // Bounds the silent case at about three seconds.
  cfg.limits.handshake = 3s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    broker.Command({{"cmd", "set"}, {"handshake", c.mode}});
    auto st = runOnce(*c.id, stop, cfg);
    ASSERT_FALSE(st);
    // For a prefix case the three trailing dots are dropped and rfind(prefix, 0) == 0 tests that
    // the text starts with the rest; the base64 error ends with a byte offset that is not fixed
    // here.
    if (c.error.ends_with("...")) {
      EXPECT_EQ(st.error().text().rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << st.error().text();
    } else {
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
  // A broker that verifies the signature lets the right key through.
  broker.Command({{"cmd", "set"}, {"handshake", "normal"}});
  auto& run = Start(known);
  ASSERT_TRUE(broker.Next("auth_ok"));
  EXPECT_TRUE(Finish(run));
}

// The approver key arrives with the ready message as null, as malformed text, or as valid base64;
// in every case the tunnel must still authenticate and answer a ping.
TEST_F(TunnelTest, ReadyWithOrWithoutAnApproverKey) {
  auto id = Registered();
  for (json pPub : {json(nullptr), json("not base64!"), json("BP3M1b1Iw0qNP2mtoSVqvRVKEWrlEiL+SuadGbFGbs0=")}) {
    SCOPED_TRACE(pPub.dump());
    broker.Command({{"cmd", "set"}, {"p_pub", pPub}});
    // A stop of its own per iteration ends just this tunnel and leaves the fixture's stop open.
    common::OneShot stopThis;
    auto run = std::async(std::launch::async, [&] { return relay::Run(id, stopThis, cfg); });
    ASSERT_TRUE(broker.Next("auth_ok"));
    ExpectServing("with p_pub " + pPub.dump());
    stopThis.Close();
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(run.get());
  }
}

TEST_F(TunnelTest, PingsKeepTheTunnelAndSilenceEndsIt) {
  auto id = Registered();
  // Six rounds of about 500 ms each keep traffic going for about three seconds, well past the 2 s
  // idle limit.
  cfg.limits.idle = 2s;
  auto& run = Start(id);
  ASSERT_TRUE(broker.Next("auth_ok"));
  ExpectServing("proto-ping");
  // WebSocket pings and frames of unknown type, each well inside the
  // silence limit, keep the tunnel up well past it.
  for (int i = 0; i < 6; ++i) {
    std::string data = "ping-" + std::to_string(i);
    // ws_ping is a WebSocket control ping, unlike the JSON ping frame sent by ExpectServing.
    broker.Command({{"cmd", "ws_ping"}, {"data", data}});
    auto pong = broker.Next("pong");
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["data"], data) << "the pong echoes the ping's payload";
    std::this_thread::sleep_for(250ms);
    Send({{"t", "something-new"}, {"id", std::to_string(i)}});
    std::this_thread::sleep_for(250ms);
  }
  // No close and a single hello show that no redial took place while traffic flowed.
  EXPECT_EQ(broker.Count("closed"), 0);
  EXPECT_EQ(broker.Count("hello"), 1);
  // Then silence: the tunnel ends on the read deadline and is redialled.
  ASSERT_TRUE(broker.Next("closed", 20s));
  // The first redial after the silence uses firstDelay, 20 ms.
  EXPECT_TRUE(WaitForLog("[relay] tunel închis: read: i/o timeout (reconectare în 20ms)"));
  ASSERT_TRUE(broker.Next("auth_ok"));
  ExpectServing("after redial");
  EXPECT_TRUE(Finish(run));
}

TEST_F(TunnelTest, RedialDelaysDoubleUpToTheCeiling) {
  auto id = Registered();
  // With authentication refused every time, each attempt fails and logs its next delay, which the
  // loop reads back from the log.
  broker.Command({{"cmd", "set"}, {"handshake", "refuse-auth"}});
  auto& run = Start(id);
  const std::vector<std::string> delays = {"20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "640ms"};
  std::string last = "[relay] tunel închis: autentificare eșuată: acces interzis (reconectare în " + delays.back() + ")";
  // The seventh failure is the second at the ceiling.
  auto end = std::chrono::steady_clock::now() + 30s;
  std::vector<std::string> seen;
  while (std::chrono::steady_clock::now() < end) {
    seen.clear();
    std::string text = log.Text();
    // The capture group takes the delay token, for example "40ms" or "640ms".
    std::regex re(R"(tunel închis: autentificare eșuată: acces interzis \(reconectare în (\w+)\))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
      seen.push_back((*it)[1]);
    }
    // More failures may be logged before Finish returns, so polling stops at seven and resize
    // keeps only the first seven for comparison.
    if (seen.size() >= delays.size()) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(Finish(run));
  ASSERT_GE(seen.size(), delays.size());
  seen.resize(delays.size());
  EXPECT_EQ(seen, delays);
}

// A restart frame is acknowledged with its id, and Run then returns ErrRestartRequested without a
// stop and without redialling.
TEST_F(TunnelTest, RemoteRestartIsAcknowledgedAndNotRedialled) {
  auto id = Registered();
  auto& run = Start(id);
  ASSERT_TRUE(broker.Next("auth_ok"));
  Send({{"t", "restart"}, {"id", "r-77"}});
  auto ack = broker.NextFrame("restart-ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["frame"], json({{"t", "restart-ack"}, {"id", "r-77"}}));
  // No stop is raised here: Run must end by itself after the acknowledgement.
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  auto st = run.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(common::Is(st.error(), ErrRestartRequested));
  EXPECT_EQ(st.error().text(), "repornire cerută de la distanță");
  EXPECT_TRUE(log.Contains("[relay] repornire cerută de la distanță\n"));
  EXPECT_FALSE(log.Contains("tunel închis"));
  EXPECT_EQ(broker.Count("hello"), 1);
}

TEST_F(TunnelTest, StopDuringTheDelayReturnsAtOnce) {
  auto id = Registered();
  broker.Command({{"cmd", "set"}, {"handshake", "refuse-auth"}});
  // A 600 s first delay is logged as "10m0s"; Finish returns within its 20 s bound only if stop
  // cuts the wait short, and a single hello shows no second attempt.
  cfg.limits.firstDelay = 600s;
  auto& run = Start(id);
  ASSERT_TRUE(WaitForLog("(reconectare în 10m0s)"));
  EXPECT_TRUE(Finish(run));
  EXPECT_EQ(broker.Count("hello"), 1);
}

// A pin that matches any certificate in the verified chain is accepted; a foreign key and the leaf
// pin in lower case are refused, so the base64 comparison is case-sensitive.
TEST_F(TunnelTest, SPKIPinAgainstTheVerifiedChain) {
  auto id = Registered();
  struct Case {
    std::string name, pin;
    bool accepted;
  } cases[] = {
      {"leaf", broker.spki("leaf"), true},
      {"intermediate", broker.spki("intermediate"), true},
      {"root", broker.spki("root"), true},
      {"another key", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", false},
      {"leaf pin in lower case", common::ToLowerAscii(broker.spki("leaf")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.PinSPKISHA256 = c.pin;
    auto enrolled = Enroll("PIN-TEST", cfg);
    if (c.accepted) {
      EXPECT_TRUE(enrolled) << enrolled.error().text();
    } else {
      ASSERT_FALSE(enrolled);
      // Enroll adds the "nu s-a putut conecta la releu: " prefix and the PermissionDenied kind,
      // while runOnce returns the bare pin error.
      EXPECT_EQ(enrolled.error().text(), "nu s-a putut conecta la releu: SPKI-ul serverului nu se potrivește cu pinul configurat");
      EXPECT_TRUE(common::IsKind(enrolled.error(), common::ErrorKind::PermissionDenied));
      auto st = runOnce(id, stop, cfg);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), "SPKI-ul serverului nu se potrivește cu pinul configurat");
    }
  }
}

TEST_F(TunnelTest, CertificateChecks) {
  // A certificate for another name, and a CA nobody trusts.
  RelayBroker otherName({.san = "other.example"});
  cfg.BrokerURL = "wss://localhost:" + std::to_string(otherName.port()) + "/v1/agent/ws";
  // Only the other broker's CA is trusted from here on, which is what makes the main broker's
  // chain fail below.
  setenv("SSL_CERT_FILE", otherName.caFile().c_str(), 1);
  auto st = Enroll("X", cfg);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("tls handshake: "), std::string::npos) << st.error().text();
  EXPECT_NE(st.error().text().find("hostname mismatch"), std::string::npos) << st.error().text();

  cfg.BrokerURL = broker.URL();
  auto untrusted = Enroll("X", cfg);  // SSL_CERT_FILE names the other broker's CA
  ASSERT_FALSE(untrusted);
  // rfind(..., 0) == 0 checks that the text starts with the dial prefix followed by the TLS stage.
  EXPECT_EQ(untrusted.error().text().rfind("nu s-a putut conecta la releu: tls handshake: ", 0), 0u) << untrusted.error().text();
  EXPECT_NE(untrusted.error().text().find("certificate"), std::string::npos) << untrusted.error().text();
}

TEST_F(TunnelTest, PlainWebSocketOnlyOnLoopback) {
  RelayBroker plain({.tls = false});
  cfg.BrokerURL = plain.URL();
  auto ok = Enroll("PLAIN", cfg);
  EXPECT_TRUE(ok) << ok.error().text();

  for (std::string url : {"ws://relay.example.com/v1/agent/ws", "ws://10.0.0.1:8080/v1/agent/ws", "http://localhost/x"}) {
    cfg.BrokerURL = url;
    auto refused = Enroll("PLAIN", cfg);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error().text().rfind("nu s-a putut conecta la releu: ", 0), 0u) << refused.error().text();
    if (url.starts_with("ws:")) {
      EXPECT_NE(refused.error().text().find("wss://"), std::string::npos) << refused.error().text();
    }
  }
  // IPv6 loopback and any 127.x address count as loopback; a name that only begins with localhost
  // does not, and a port above 65535 is rejected even over wss.
  EXPECT_TRUE(parseBrokerURL("ws://[::1]:9/v1/agent/ws"));
  EXPECT_TRUE(parseBrokerURL("ws://127.0.0.9:9/v1/agent/ws"));
  EXPECT_FALSE(parseBrokerURL("ws://localhost.evil.com/v1/agent/ws"));
  EXPECT_FALSE(parseBrokerURL("wss://localhost:99999/"));
}

TEST_F(TunnelTest, HostileFramesLeaveTheAgentServing) {
  auto id = Registered();
  // With a 64 KiB message limit, the 40000-byte nesting frame is within bounds and must be handled
  // by the parser itself, while the 100000-byte message sent later is over the limit.
  cfg.limits.maxMessage = 64 * 1024;
  auto& run = Start(id);
  ASSERT_TRUE(broker.Next("auth_ok"));
  for (const std::string& raw : std::vector<std::string>{"not json", "[1,2]", "\"text\"", R"({"t":5})", R"({"t":"ping","id":7})",
                          R"({"t":"prepare-request","payload":{}})", R"({"t":"sign-request","id":["x"]})",
                          R"({"t":"mystery","id":"m"})", R"({"t":"approval-response","id":"nobody","payload":{}})",
                          R"({"t":"approver-update","p_pub":"zz"})", R"({"t":"anaf-request","id":"n","payload":{"zile":1e99999}})",
                          std::string(20000, '[') + std::string(20000, ']')}) {
    SendRaw(raw);
  }
  // A parser error that quotes a long piece of the message is logged cut.
  SendRaw("{\"t\":\"" + std::string(30000, 'x'));
  ExpectServing("still-here");
  EXPECT_EQ(broker.Count("hello"), 1);
  {
    std::istringstream lines(log.Text());
    int dropped = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("[relay] frame dropped: ") == std::string::npos) continue;
      dropped++;
      // 23 is the length of the marker itself, so each logged drop may carry at most 203 more
      // characters after it.
      EXPECT_LE(line.size() - line.find("[relay] frame dropped: "), 23u + 200u + 3u) << line.substr(0, 300);
    }
    // At least six of the hostile frames must be logged as dropped; the others may be answered or
    // ignored.
    EXPECT_GE(dropped, 6);
  }

  // Requests get the answers of an agent without a signer or ANAF client.
  Send({{"t", "prepare-request"}, {"id", "p1"}, {"payload", {{"pdf_b64", "JVBERi0="}}}});
  Send({{"t", "sign-request"}, {"id", "s1"}, {"payload", json::object()}, {"approval", {{"sig", "x"}}}});
  Send({{"t", "sign-request"}, {"id", "s2"}, {"payload", json::object()}});
  Send({{"t", "anaf-request"}, {"id", "a1"}, {"payload", {{"cmd", "lista"}}}});
  const std::string signing = "semnarea la distanță nu este activă pe acest agent";
  std::map<std::string, json> answers;
  for (int i = 0; i < 4; ++i) {
    // Results may come in any order, so any received frame whose type ends in "-result" is taken
    // and filed by its id.
    auto ev = broker.Next([](const json& e) {
      return e.value("ev", "") == "recv" && e.contains("frame") && e["frame"].value("t", "").ends_with("-result");
    });
    ASSERT_TRUE(ev);
    answers[(*ev)["frame"]["id"]] = (*ev)["frame"];
  }
  EXPECT_EQ(answers["p1"], json({{"t", "prepare-result"}, {"id", "p1"}, {"msg", signing}}));
  EXPECT_EQ(answers["s1"], json({{"t", "sign-result"}, {"id", "s1"}, {"msg", signing}}));
  EXPECT_EQ(answers["s2"], json({{"t", "sign-result"}, {"id", "s2"}, {"msg", signing}}));
  EXPECT_EQ(answers["a1"], json({{"t", "anaf-result"}, {"id", "a1"}, {"msg", "interogarea ANAF nu este activă pe acest agent"}}));

  // A message over the limit ends the tunnel as a read error; it is redialled.
  broker.Command({{"cmd", "send_huge"}, {"size", 100000}});
  ASSERT_TRUE(broker.Next("closed"));
  EXPECT_TRUE(WaitForLog("[relay] tunel închis: read: "));
  ASSERT_TRUE(broker.Next("auth_ok"));
  ExpectServing("redialled");
  EXPECT_TRUE(Finish(run));
}

TEST_F(TunnelTest, WritesAfterCloseAreErrors) {
  // A connection dialled directly, outside Run, and closed before use: both the write and the read
  // must fail.
  auto conn = Connection::Dial(cfg.dialer(), broker.URL());
  ASSERT_TRUE(conn) << conn.error().text();
  (*conn)->Close();
  auto st = (*conn)->Write("{}", 1s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write: use of closed network connection");
  EXPECT_FALSE((*conn)->Read());
}

TEST(DefaultConfigTest, EnvironmentAndDefaults) {
  // The variables are cleared first so that the defaults show, and cleared again at the end so
  // later tests see the same clean environment.
  for (const char* v : {"RELAY_AGENT_NAME", "RELAY_BROKER_URL", "RELAY_PIN_SPKI", "CHIPKEY_RELAY_IDLE"}) unsetenv(v);
  Config d = DefaultConfig();
  EXPECT_EQ(d.BrokerURL, "wss://relay.tindral.ro/v1/agent/ws");
  EXPECT_EQ(d.PinSPKISHA256, "");
  EXPECT_FALSE(d.AgentName.empty());
  EXPECT_EQ(d.limits.idle, 70s);
  EXPECT_EQ(d.limits.handshake, 15s);
  EXPECT_EQ(d.limits.firstDelay, 1s);

  setenv("RELAY_AGENT_NAME", "Birou 2", 1);
  setenv("RELAY_BROKER_URL", "wss://broker.test/v1/agent/ws", 1);
  setenv("RELAY_PIN_SPKI", "abc=", 1);
  setenv("CHIPKEY_RELAY_IDLE", "3s", 1);
  Config e = DefaultConfig();
  EXPECT_EQ(e.AgentName, "Birou 2");
  EXPECT_EQ(e.BrokerURL, "wss://broker.test/v1/agent/ws");
  EXPECT_EQ(e.PinSPKISHA256, "abc=");
  EXPECT_EQ(e.limits.idle, 3s);
  // A value that does not parse as a duration is ignored, and the 70 s default applies.
  setenv("CHIPKEY_RELAY_IDLE", "soon", 1);
  EXPECT_EQ(DefaultConfig().limits.idle, 70s);
  for (const char* v : {"RELAY_AGENT_NAME", "RELAY_BROKER_URL", "RELAY_PIN_SPKI", "CHIPKEY_RELAY_IDLE"}) unsetenv(v);
}

}  // namespace
}  // namespace relay::testing
