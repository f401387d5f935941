/*
 * Tests how the console command picks its listen address from a flag and an environment value, and
 * turns that address into a loopback health URL. It also tests the probe that asks that URL
 * whether an agent is already serving, including that the probe ignores proxy settings. Finally it
 * tests the flag parser's results, exit codes and messages.
 */
#include "cmd/chipkey/address.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "cmd/chipkey/app.h"
#include "testpki/testpki.h"

namespace console {
namespace {

TEST(ResolveAddrTest, Table) {
  struct Case {
    std::string flag, env, want;
  } cases[] = {
      {"", "", "127.0.0.1:5184"},
      {"9000", "", "127.0.0.1:9000"},  // a bare port stays on loopback
      {"", "9001", "127.0.0.1:9001"},
      {":9000", "", ":9000"},          // an explicit empty host is honoured
      {"0.0.0.0:9000", "", "0.0.0.0:9000"},
      {"[::1]:5184", "", "[::1]:5184"},
      {"127.0.0.1:7000", "127.0.0.1:8000", "127.0.0.1:7000"},  // the flag wins
      {"", "localhost:8000", "localhost:8000"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveAddr(c.flag, c.env), c.want) << c.flag << " / " << c.env;
}

TEST(HealthURLTest, Table) {
  struct Case {
    std::string addr;
    std::optional<std::string> want;
  } cases[] = {
      {"127.0.0.1:5184", "http://127.0.0.1:5184/api/health"},
      {":9000", "http://127.0.0.1:9000/api/health"},
      {"0.0.0.0:9000", "http://127.0.0.1:9000/api/health"},
      {"[::]:9000", "http://127.0.0.1:9000/api/health"},
      {"[::1]:5184", "http://[::1]:5184/api/health"},
      {"localhost:80", "http://localhost:80/api/health"},
      {"5184", std::nullopt},
      {"::1:5184", std::nullopt},
      {"[::1:5184", std::nullopt},
      {"[::1]5184:1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(HealthURL(c.addr), c.want) << c.addr;
}

// Only a 200 answer whose JSON object has a non-empty string "version" counts as an agent. A body
// of over 70,000 bytes is refused even with a valid version, so the probe caps what it reads. Each
// case must reach the server exactly once.
TEST(AgentServingAtTest, OnlyAHealthAnswerWithAVersionCounts) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool serving;
  };
  const std::vector<Case> cases = {
      {"an agent", 200, R"({"status":"ok","version":"1.9.0"})", true},
      {"another status", 503, R"({"version":"1.9.0"})", false},
      {"not JSON", 200, "hello", false},
      {"not an object", 200, R"(["1.9.0"])", false},
      {"no version", 200, R"({"status":"ok"})", false},
      {"empty version", 200, R"({"version":""})", false},
      {"version not a text", 200, R"({"version":19})", false},
      {"a huge answer", 200, R"({"version":"1.9.0","pad":")" + std::string(70000, 'x') + R"("})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::HttpServer server;
    server.Set("/api/health", c.status, "application/json", c.body);
    const std::string addr = "127.0.0.1:" + std::to_string(server.Port());
    ProbeResult got = agentServingAt(addr);
    EXPECT_EQ(got.serving, c.serving);
    EXPECT_EQ(got.version, c.serving ? "1.9.0" : "");
    EXPECT_EQ(server.Hits("/api/health"), 1);
  }
  // The server goes out of scope before the probe, so its port is closed and the connection is
  // refused.
  std::string deadAddr;
  {
    testsupport::HttpServer gone;
    deadAddr = "127.0.0.1:" + std::to_string(gone.Port());
  }
  EXPECT_FALSE(agentServingAt(deadAddr).serving);
}

// Proxy variables are pointed at a second server that would answer with a different version. The
// original values are saved first and restored before the final check, so later tests see the
// environment unchanged.
TEST(AgentServingAtTest, NeverAsksAProxy) {
  testsupport::HttpServer agent;
  agent.Set("/api/health", 200, "application/json", R"({"version":"1.9.0"})");
  testsupport::HttpServer proxy;
  proxy.Set("/api/health", 200, "application/json", R"({"version":"from the proxy"})");
  struct Env {
    const char* name;
    std::optional<std::string> old;
  };
  std::vector<Env> saved;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    const char* old = std::getenv(name);
    saved.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
  }
  ::setenv("http_proxy", proxy.URL("").c_str(), 1);
  ::setenv("all_proxy", proxy.URL("").c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // The wildcard address is probed on loopback; the agent's own port either way.
  const std::string port = std::to_string(agent.Port());
  // The probe must still reach the agent itself for each form of address, including the empty host
  // and "localhost".
  for (const std::string& addr : {"127.0.0.1:" + port, ":" + port, "localhost:" + port}) {
    SCOPED_TRACE(addr);
    ProbeResult got = agentServingAt(addr);
    EXPECT_TRUE(got.serving);
    EXPECT_EQ(got.version, "1.9.0");
  }
  for (const auto& e : saved) {
    if (e.old) {
      ::setenv(e.name, e.old->c_str(), 1);
    } else {
      ::unsetenv(e.name);
    }
  }
  // Zero hits on the proxy proves the probe connected directly, not through a proxy that happened
  // to answer.
  EXPECT_EQ(proxy.Hits("/api/health"), 0);
}

// ParseFlags returns an exit status only when the program should stop: 2 for a flag error and 0
// for -h. Otherwise it returns parsed flags. Parsing stops at the first positional argument or at
// "--", so a later -addr is left unparsed.
TEST(ParseFlagsTest, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string addr;
    std::optional<int> exit;
    std::string message_starts;
  } cases[] = {
      {{}, "", std::nullopt, ""},
      {{"-addr", ":7000"}, ":7000", std::nullopt, ""},
      {{"-addr=:7000"}, ":7000", std::nullopt, ""},
      {{"--addr", "9000"}, "9000", std::nullopt, ""},
      {{"-addr", ":7000", "relay"}, ":7000", std::nullopt, ""},  // positional: ignored
      {{"extra", "-addr", ":7000"}, "", std::nullopt, ""},       // flags end at the first positional
      {{"--", "-addr", ":7000"}, "", std::nullopt, ""},
      {{"-port", "1"}, "", 2, "flag provided but not defined: -port\nUsage of chipkey:"},
      {{"-addr"}, "", 2, "flag needs an argument: -addr\nUsage of chipkey:"},
      {{"-h"}, "", 0, "Usage of chipkey:"},
  };
  for (const auto& c : cases) {
    auto got = ParseFlags(c.args);
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(got.exitStatus, c.exit) << what;
    if (!c.exit) {
      EXPECT_EQ(got.flags.addr, c.addr) << what;
    }
    // rfind with position 0 matches only at the start, so this checks that the message begins with
    // the expected text.
    EXPECT_EQ(got.message.rfind(c.message_starts, 0), 0u) << got.message;
  }
  EXPECT_NE(Usage().find("listen address (host:port or :port); overrides $CHIPKEY_ADDR; defaults to 127.0.0.1:5184"),
            std::string::npos);
  // -version is accepted in either dash form and after other flags; it sets a field instead of
  // ending the parse.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-version"}, {"--version"}, {"-addr", ":1", "-version"}}) {
    auto got = ParseFlags(args);
    EXPECT_EQ(got.exitStatus, std::nullopt) << args[0];
    EXPECT_TRUE(got.flags.version) << args[0];
  }
  EXPECT_EQ(ParseFlags({"-version=1"}).exitStatus, 2) << "the flag takes no value";
}

}  // namespace
}  // namespace console
