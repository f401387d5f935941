// The console program as a process: the probe for a running agent, the
// listener's error messages, exit statuses and headless serving.
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "console/child.h"
#include "testpki/testpki.h"

namespace console::testing {
namespace {

using namespace std::chrono_literals;

// Opening of the message written to standard error when the probe finds an agent already
// answering; tests match it as a prefix followed by the address exactly as the program shows it.
const std::string kRunning = "Agentul Tindral Zirivov v1.9.0 rulează deja pe ";
// Hint added to a listen failure; tests look for it as a substring, and
// MalformedAddressIsNotAPortInUse checks that it is absent when the address itself is bad.
const std::string kPortInUse =
    "Another chipkey server may already be running, or another process holds the port.\n";

// Each test gets a fresh SoftHSM2 token in `token`, and Env points the module list at its module.
class ChipkeyProcessTest : public ::testing::Test {
 protected:
  // A real token module, so that the program gets past loading the modules.
  testsupport::SoftHsmToken token;
  // emplace does not overwrite, so a CHIPKEY_PKCS11_MODULES passed in `extra` wins over the
  // SoftHSM2 module path.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) {
    extra.emplace("CHIPKEY_PKCS11_MODULES", testsupport::SoftHsmToken::ModulePath());
    return extra;
  }
};

// A fake HTTP server holds the address. Only a 200 answer that arrives in time and carries a
// non-empty version counts as a running agent. Every other case falls through to the start, which
// then fails because the fake still holds the port.
TEST_F(ChipkeyProcessTest, ProbeOfAFakeAgent) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    // Slept inside the handler before answering; 2500 ms outlasts the probe, so the late answer is
    // treated like no agent.
    std::chrono::milliseconds delay;
    bool serving;
  } cases[] = {
      {"200 with a version", 200, R"({"success":true,"version":"1.9.0"})", 0ms, true},
      {"200 without a version", 200, R"({"success":true})", 0ms, false},
      {"200 with an empty version", 200, R"({"version":""})", 0ms, false},
      {"200 not JSON", 200, "ok", 0ms, false},
      {"404", 404, R"({"version":"1.9.0"})", 0ms, false},
      {"slower than 700 ms", 200, R"({"version":"1.9.0"})", 2500ms, false},
  };
  // A new server per case, so Hits counts only the request made in that case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::HttpServer agent;
    agent.SetHandler("/api/health", [&](const testsupport::HttpRequest&) {
      std::this_thread::sleep_for(c.delay);
      return testsupport::HttpResponse{c.status, "application/json", c.body};
    });
    std::string addr = "127.0.0.1:" + std::to_string(agent.Port());
    Child child({"-addr", addr}, Env());
    auto status = child.Wait();
    EXPECT_EQ(status, 1);
    // Exactly one hit: the probe sends a single request even when the answer is unusable or late.
    EXPECT_EQ(agent.Hits("/api/health"), 1) << "one request, no retry";
    if (c.serving) {
      EXPECT_EQ(child.err(),
                kRunning + addr +
                    " (pictograma din bara de sistem)\n"
                    "și servește tot ce face acest server, inclusiv semnarea locală din browser.\n"
                    "Nu pornesc un al doilea proces: tokenul acceptă o singură sesiune, iar al doilea\n"
                    "proces s-ar bloca pe el. Folosește agentul din bară, sau închide-l întâi\n"
                    "(clic dreapta pe iconiță > Ieșire). Forțare explicită: CHIPKEY_FORCE_LISTEN=1.\n");
    } else {
      // Not an agent: the start goes on and trips over the port the fake holds.
      EXPECT_NE(child.err().find("Error: cannot start server on " + addr + ": "), std::string::npos) << child.err();
      EXPECT_NE(child.err().find(kPortInUse), std::string::npos) << child.err();
    }
    // Standard output stays empty in both outcomes; every message goes to standard error.
    EXPECT_EQ(child.out(), "");
  }
}

// The environment is given without Env(), so the only module is a missing library and loading it
// would fail if the probe did not exit first.
TEST_F(ChipkeyProcessTest, AgentFoundBeforeAnyModuleLoads) {
  testsupport::HttpServer agent;
  agent.Set("/api/health", 200, "application/json", R"({"version":"1.9.0"})");
  std::string addr = "127.0.0.1:" + std::to_string(agent.Port());
  // A module that cannot load would end the program with the handler error;
  // the probe must end it first.
  Child child({"-addr", addr}, {{"CHIPKEY_PKCS11_MODULES", "/nonexistent/libmissing.so"}});
  EXPECT_EQ(child.Wait(), 1);
  // rfind(x, 0) == 0 is a starts-with test: the agent message must come first on standard error.
  EXPECT_EQ(child.err().rfind(kRunning + addr, 0), 0u) << child.err();
  EXPECT_EQ(child.err().find("Failed to initialize"), std::string::npos);
}

TEST_F(ChipkeyProcessTest, WhereTheAddressComesFrom) {
  testsupport::HttpServer agent;
  agent.Set("/api/health", 200, "application/json", R"({"version":"1.9.0"})");
  const std::string port = std::to_string(agent.Port());
  // A free port nobody listens on. If the environment value beat the flag, the probe would find no
  // agent and the expected message would not appear.
  const std::string unused = "127.0.0.1:" + std::to_string(FreePort());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string env;
    std::string shown;  // the address named in the message
  } cases[] = {
      {"flag", {"-addr", "127.0.0.1:" + port}, "", "127.0.0.1:" + port},
      {"flag with equals", {"-addr=127.0.0.1:" + port}, "", "127.0.0.1:" + port},
      {"environment", {}, "127.0.0.1:" + port, "127.0.0.1:" + port},
      {"flag beats environment", {"-addr", "127.0.0.1:" + port}, unused, "127.0.0.1:" + port},
      {"bare port probes loopback", {"-addr", port}, "", "127.0.0.1:" + port},
      {"empty host probes loopback", {"-addr", ":" + port}, "", ":" + port},
      {"wildcard host probes loopback", {"-addr", "0.0.0.0:" + port}, "", "0.0.0.0:" + port},
      {"relay after a flag is no subcommand", {"-addr", "127.0.0.1:" + port, "relay"}, "", "127.0.0.1:" + port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // CHIPKEY_ADDR is always set, to an empty value in cases that do not use it.
    Child child(c.args, Env({{"CHIPKEY_ADDR", c.env}}));
    EXPECT_EQ(child.Wait(), 1);
    // Matching up to " (" pins the whole address, so a longer port sharing the same prefix cannot
    // pass.
    EXPECT_EQ(child.err().rfind(kRunning + c.shown + " (", 0), 0u) << child.err();
  }
}

TEST_F(ChipkeyProcessTest, ForceListenSkipsTheProbe) {
  testsupport::HttpServer agent;
  agent.Set("/api/health", 200, "application/json", R"({"version":"1.9.0"})");
  std::string addr = "127.0.0.1:" + std::to_string(agent.Port());
  Child child({"-addr", addr}, Env({{"CHIPKEY_FORCE_LISTEN", "1"}}));
  EXPECT_EQ(child.Wait(), 1);
  // No health request at all: the forced start goes straight to listening and trips on the port
  // the fake holds.
  EXPECT_EQ(agent.Hits("/api/health"), 0);
  EXPECT_NE(child.err().find("Error: cannot start server on " + addr + ": "), std::string::npos) << child.err();
  EXPECT_NE(child.err().find(kPortInUse), std::string::npos);
}

TEST_F(ChipkeyProcessTest, MalformedAddressIsNotAPortInUse) {
  // The probe cannot split the address, so the start goes on and the listener
  // reports it; the port-in-use hint would mislead here.
  Child child({"-addr", "127.0.0.1:1:2"}, Env());
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_NE(child.err().find("Error: cannot start server on 127.0.0.1:1:2: "), std::string::npos) << child.err();
  EXPECT_EQ(child.err().find("Another chipkey server"), std::string::npos) << child.err();
}

// Command-line and usage errors end with status 2, unlike the status 1 of start failures.
TEST_F(ChipkeyProcessTest, CommandLineErrorsAndSubcommands) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_contains;
  } cases[] = {
      {{"-port", "1"}, 2, "flag provided but not defined: -port\nUsage of chipkey:\n  -addr string\n"},
      {{"relay", "bogus"}, 2, "subcomandă relay necunoscută: bogus\n"},
      {{"anaf"}, 2, "folosire:\n  chipkey anaf lista [-zile N] [-pin-stdin]\n"},
      {{"-addr"}, 2, "flag needs an argument: -addr"},
  };
  for (const auto& c : cases) {
    // The first argument is different in every case, so it identifies the case in failures.
    SCOPED_TRACE(c.args[0]);
    Child child(c.args, Env());
    EXPECT_EQ(child.Wait(), c.status);
    EXPECT_NE(child.err().find(c.err_contains), std::string::npos) << child.err();
  }
}

// Nothing listens on the free port, so the probe finds no agent and the program goes on to load
// modules, failing on the missing library.
TEST_F(ChipkeyProcessTest, NoModuleMeansNoHandler) {
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  Child child({"-addr", addr}, {{"CHIPKEY_PKCS11_MODULES", "/nonexistent/libmissing.so"}});
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_NE(child.err().find("Failed to initialize smart card handler: "), std::string::npos) << child.err();
}

TEST_F(ChipkeyProcessTest, HeadlessServesAndASecondInstanceStepsAside) {
  const int port = FreePort();
  const std::string bare = std::to_string(port);
  Child server({"-addr", bare}, Env());
  // Waits until the start line appears; the regex below also requires that line to be the last
  // output so far.
  ASSERT_TRUE(server.WaitForStderr("(headless)\n", 20s)) << server.err();
  // A log line, date and time first; the bare port became a loopback address.
  EXPECT_TRUE(std::regex_search(
      server.err(), std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Starting smart card web server on 127\.0\.0\.1:)" +
                               bare + R"( \(headless\)\n$)")))
      << server.err();

  auto [status, body] = HttpGet(port, "/api/health");
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find(R"("version":"1.9.0")"), std::string::npos) << body;

  // A second process on the same bare port finds the first through its probe and exits with status
  // 1 instead of listening.
  Child second({"-addr", bare}, Env());
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_EQ(second.err().rfind(kRunning + "127.0.0.1:" + bare + " (", 0), 0u) << second.err();

  // Terminate, then Wait to reap the process before its standard output is read.
  server.Terminate();
  server.Wait();
  EXPECT_EQ(server.out(), "") << "nothing on standard output, no control sequences";
}

}  // namespace
}  // namespace console::testing
