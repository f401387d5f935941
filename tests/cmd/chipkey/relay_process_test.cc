// The relay subcommands as processes: pairing, status, the stored PIN typed
// into a terminal, and the tunnel run in the foreground against the test
// broker until a signal or a remote restart ends it.
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "console/child.h"
#include "cmd/chipkey/relay_subcommands.h"
#include "relay_broker/broker_process.h"
#include "testpki/testpki.h"

namespace console::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The run message goes to stderr with status 1 for `relay` and `relay run`, while `relay status`
// prints the other message on stdout and still exits 0.
const std::string kUnpairedRun = "Neîmperecheat. Rulează întâi: chipkey relay enroll <COD>\n";
const std::string kUnpairedStatus = "Neîmperecheat. Rulează: chipkey relay enroll <COD>\n";

class RelayProcessTest : public ::testing::Test {
 protected:
  // emplace never overwrites a key, so a value the caller passes in `extra` for any of these names
  // beats the default. Config and data go under the fixture's temp home, so every test starts
  // unpaired. SSL_CERT_FILE points at the broker's CA file.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) {
    extra.emplace("XDG_CONFIG_HOME", (home.path() / "config").string());
    extra.emplace("XDG_DATA_HOME", (home.path() / "data").string());
    extra.emplace("SSL_CERT_FILE", broker.caFile().string());
    extra.emplace("RELAY_BROKER_URL", broker.URL());
    extra.emplace("RELAY_AGENT_NAME", "Test PC");
    return extra;
  }
  struct Outcome {
    std::optional<int> status;
    std::string out, err;
  };
  // Starts the subcommand with the merged environment, waits for it to end, and returns its exit
  // status with everything it wrote to stdout and stderr.
  Outcome Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
              const ChildInput& input = {}) {
    Child child(args, Env(std::move(env)), input);
    auto status = child.Wait();
    return {status, child.out(), child.err()};
  }
  // Pairs through the subcommand; the agent id it printed.
  std::string Pair() {
    auto r = Run({"relay", "enroll", "CODE-1"});
    EXPECT_EQ(r.status, 0) << r.err;
    // 10 is the length of "ID agent: ", and the id is the 16 characters after it. If the label is
    // missing the result is empty, which callers catch by checking for size 16.
    auto at = r.out.find("ID agent: ");
    return at == std::string::npos ? "" : r.out.substr(at + 10, 16);
  }

  // gtest builds a new fixture for each test, so each test gets its own home directory and broker.
  testsupport::TempDir home;
  testsupport::RelayBroker broker;
};

// Unpaired, the tunnel commands fail with 1 and status succeeds with 0. Usage errors give 2, and
// subcommand names are case-sensitive. forget-pin succeeds even when no PIN was ever stored.
TEST_F(RelayProcessTest, UnpairedMachine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"relay"}, 1, "", kUnpairedRun},
      {{"relay", "run"}, 1, "", kUnpairedRun},
      {{"relay", "status"}, 0, kUnpairedStatus, ""},
      {{"relay", "enroll"}, 2, "", "utilizare: chipkey relay enroll <COD>\n"},
      {{"relay", "Status"}, 2, "", "subcomandă relay necunoscută: Status\n"},
      {{"relay", "forget-pin"}, 0, "PIN șters. Agentul va cere deblocare manuală.\n", ""},
  };
  for (const auto& c : cases) {
    // The last argument labels the case; for the bare `relay` case that is "relay" itself.
    SCOPED_TRACE(c.args.back());
    auto r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(RelayProcessTest, EnrollStatusAndBrokenKeyFile) {
  // The code is padded with spaces and a tab and is in lower case. The broker must receive it
  // trimmed and upper-cased.
  auto r = Run({"relay", "enroll", "  abcd-12 \t"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto enroll = broker.Next("enroll");
  ASSERT_TRUE(enroll);
  EXPECT_EQ((*enroll)["frame"]["code"], "ABCD-12") << "trimmed and upper-cased";
  EXPECT_EQ((*enroll)["frame"]["name"], "Test PC");
  // rfind with position 0 is a prefix check: it returns 0 only if the output starts with the
  // pairing message and the id label.
  ASSERT_EQ(r.out.rfind("Împerecheat. Acest dispozitiv de semnare este acum legat de contul tău.\nID agent: ", 0), 0u) << r.out;
  std::string id = r.out.substr(r.out.find("ID agent: ") + 10, 16);
  // Offset 26 is 10 for "ID agent: " plus 16 for the id, so this is the text printed after the id.
  EXPECT_EQ(r.out.substr(r.out.find("ID agent: ") + 26), "\nPornește tunelul cu: chipkey relay run\n");

  auto st = Run({"relay", "status"});
  EXPECT_EQ(st.status, 0);
  EXPECT_EQ(st.out, "Împerecheat. ID agent: " + id + "\nReleu: " + broker.URL() + "\nPIN nestocat (deblocare manuală)\n");

  // From now on the broker refuses pairings. The agent puts its own prefix before the broker's
  // reason, and the stored pairing must survive the refusal.
  broker.Command({{"cmd", "set"}, {"enroll", "refuse"}});
  auto refused = Run({"relay", "enroll", "X"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Împerechere eșuată: împerechere respinsă: cod invalid sau expirat\n");
  EXPECT_EQ(Run({"relay", "status"}).out, st.out) << "a refused pairing keeps the earlier one";

  // Writes invalid JSON over the stored key under XDG_CONFIG_HOME/TindralZarozad. Both status and
  // run must then fail with 1 and report a corrupt key.
  testsupport::WriteFile(home.path() / "config/TindralZarozad/agent.key", "{broken");
  for (std::vector<std::string> args : {std::vector<std::string>{"relay", "status"}, {"relay", "run"}}) {
    auto bad = Run(args);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err.rfind("Eroare la citirea identității: cheie coruptă: ", 0), 0u) << bad.err;
  }
}

TEST_F(RelayProcessTest, SetPINThroughATerminalWithoutEcho) {
  {
    // The child's input is a terminal here. The prompt is expected on stdout, followed by a
    // newline once the hidden line is entered.
    Child child({"relay", "set-pin"}, Env(), {ChildInput::kTerminal, ""});
    ASSERT_TRUE(child.WaitForStdout("PIN token (nu se afișează): ", 15s)) << child.err();
    child.Type("4711\n");
    EXPECT_EQ(child.Wait(), 0) << child.err();
    EXPECT_EQ(child.out(), "PIN token (nu se afișează): \nPIN stocat (criptat). Agentul se va debloca automat la pornire.\n");
    // TerminalOutput is what the terminal displayed, so the typed digits missing from it shows
    // echo was off while they were read.
    EXPECT_EQ(child.TerminalOutput().find("4711"), std::string::npos) << "the PIN must not be echoed";
  }
  // Pairing after set-pin still reports the PIN as stored, so storing a PIN does not need pairing
  // and pairing does not drop it.
  Pair();
  EXPECT_NE(Run({"relay", "status"}).out.find("\nPIN stocat (deblocare automată)\n"), std::string::npos);

  {
    Child child({"relay", "set-pin"}, Env(), {ChildInput::kTerminal, ""});
    ASSERT_TRUE(child.WaitForStdout("PIN token (nu se afișează): ", 15s));
    // An empty line cancels with status 1 rather than storing an empty PIN.
    child.Type("\n");
    EXPECT_EQ(child.Wait(), 1);
    EXPECT_EQ(child.err(), "PIN gol — anulat.\n");
  }
  // With the same line on a pipe, set-pin fails with 1. Only the message prefix is pinned; the
  // reason after it is left open.
  auto piped = Run({"relay", "set-pin"}, {}, {ChildInput::kPipe, "1234\n"});
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.err.rfind("Citirea PIN-ului a eșuat (rulează într-un terminal): ", 0), 0u) << piped.err;

  auto forgot = Run({"relay", "forget-pin"});
  EXPECT_EQ(forgot.status, 0);
  EXPECT_EQ(forgot.out, "PIN șters. Agentul va cere deblocare manuală.\n");
  EXPECT_NE(Run({"relay", "status"}).out.find("\nPIN nestocat (deblocare manuală)\n"), std::string::npos);
}

// The value 0 stands for no signal: the broker sends a restart frame instead. In all three cases
// the process exits 0, the broker sees the connection close, and no "tunel închis" line appears,
// which the idle test shows is the line printed when a tunnel drops and is redialled.
TEST_F(RelayProcessTest, RunEndsWithZeroOnSignalsAndRestart) {
  std::string id = Pair();
  ASSERT_EQ(id.size(), 16u);
  for (int sig : {SIGTERM, SIGINT, 0}) {
    SCOPED_TRACE(sig);
    // A bare `relay` starts the tunnel just like `relay run`.
    Child child({"relay"}, Env());
    ASSERT_TRUE(child.WaitForStdout("Tunel de semnare pornit (agent=" + id + "). Ctrl+C pentru oprire.\n", 15s)) << child.err();
    // Each iteration opens a new connection and consumes its own auth_ok. The stderr line saying
    // the tunnel is active is awaited only after that.
    ASSERT_TRUE(broker.Next("auth_ok"));
    ASSERT_TRUE(child.WaitForStderr("[relay] tunel activ (agent=" + id + ") către " + broker.URL(), 15s)) << child.err();
    if (sig != 0) {
      child.Signal(sig);
    } else {
      // A restart frame with the id "r1", sent to the agent over its open connection.
      broker.Command({{"cmd", "send"}, {"frame", {{"t", "restart"}, {"id", "r1"}}}});
    }
    EXPECT_EQ(child.Wait(), 0) << child.err();
    // Each close is consumed, so the next iteration waits on a fresh connection.
    ASSERT_TRUE(broker.Next("closed"));
    if (sig == 0) {
      EXPECT_NE(child.err().find("[relay] repornire cerută de la distanță\n"), std::string::npos) << child.err();
    }
    EXPECT_EQ(child.err().find("tunel închis"), std::string::npos) << child.err();
  }
}

// With a one-second idle limit and no traffic, the read times out, the tunnel closes, and the
// agent redials after one second; the second auth_ok proves the redial. SIGTERM still ends it with
// 0.
TEST_F(RelayProcessTest, SilenceLimitFromTheEnvironment) {
  std::string id = Pair();
  Child child({"relay", "run"}, Env({{"CHIPKEY_RELAY_IDLE", "1s"}}));
  ASSERT_TRUE(broker.Next("auth_ok"));
  EXPECT_TRUE(child.WaitForStderr("[relay] tunel închis: read: i/o timeout (reconectare în 1s)", 20s)) << child.err();
  ASSERT_TRUE(broker.Next("auth_ok")) << "redialled";
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(RelayProcessTest, BothSignersAreRefused) {
  Pair();
  auto r = Run({"relay", "run"}, {{"CHIPKEY_RELAY_TEST_SIGNER", "1"}, {"CHIPKEY_RELAY_REAL_SIGNER", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Nu activa CHIPKEY_RELAY_TEST_SIGNER și CHIPKEY_RELAY_REAL_SIGNER împreună.\n");
  // No hello ever reached the broker, so the conflict is caught before any connection is opened.
  EXPECT_EQ(broker.Count("hello"), 0);
}

TEST_F(RelayProcessTest, RunWithTheTestSigner) {
  std::string id = Pair();
  // Set once before the loop, so both iterations run against the same broker settings and differ
  // only in the signer variable.
  broker.Command({{"cmd", "set"}, {"p_pub", broker.phonePub()}, {"phone", "approve"}});
  const std::string pdfB64 = "JVBERi0xLjQgbGFi";
  // Only "1" switches it on.
  for (std::string value : {"true", "1"}) {
    SCOPED_TRACE(value);
    Child child({"relay", "run"}, Env({{"CHIPKEY_RELAY_TEST_SIGNER", value}}));
    const std::string warning = "ATENȚIE: semnatar SOFTWARE DE TEST activ (nu QES) — doar pentru laborator.\n";
    ASSERT_TRUE(child.WaitForStdout("Tunel de semnare pornit (agent=" + id + ")", 15s)) << child.err();
    // Compares two booleans: the warning must open stdout exactly when the value is "1".
    EXPECT_EQ(child.out().rfind(warning, 0) == 0, value == "1") << child.out();
    ASSERT_TRUE(broker.Next("auth_ok"));
    // The request id carries the value, so each iteration sends a distinct request. The result
    // frame is read from the broker.
    broker.Command({{"cmd", "send"},
                    {"frame", {{"t", "sign-request"}, {"id", "lab-" + value}, {"payload", {{"pdf_b64", pdfB64}}}}}});
    auto result = broker.NextFrame("sign-result");
    ASSERT_TRUE(result);
    if (value == "1") {
      ASSERT_TRUE((*result)["frame"].contains("payload")) << *result;
      EXPECT_EQ((*result)["frame"]["payload"]["signed_pdf_b64"], "JVBERi0xLjQgbGFifFFFUy1TSUdORUQtVEVTVA==")
          << "the bytes with |QES-SIGNED-TEST appended";
    } else {
      EXPECT_EQ((*result)["frame"]["msg"], "semnarea la distanță nu este activă pe acest agent");
    }
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 0) << child.err();
    // Every iteration ends by consuming its own close.
    ASSERT_TRUE(broker.Next("closed"));
  }
}

// readPIN reads standard input of this process: point it at a pipe.
class StdinFrom {
 public:
  // All input is written and the write end closed before fd 0 is redirected, so the reader sees
  // end of file right after the data. The inputs are short enough to fit in the pipe without
  // blocking. The old fd 0 is kept with dup.
  explicit StdinFrom(const std::string& data) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    EXPECT_EQ(write(p[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(p[1]);
    saved_ = dup(0);
    dup2(p[0], 0);
    close(p[0]);
  }
  // Puts the saved descriptor back as fd 0, so each case reads only its own pipe and later tests
  // get the original stdin.
  ~StdinFrom() {
    dup2(saved_, 0);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

// A line ending in LF or CRLF yields the digits, and only the first line is read. Input with no
// newline, even with digits, is an EOF error, while an empty line is reported as an empty PIN.
TEST(ReadPINTest, PipedInput) {
  struct Case {
    std::string input;
    std::optional<std::string> pin;
    std::string error;
  } cases[] = {
      {"123456\n", "123456", ""},
      {"123456\r\n", "123456", ""},
      {"1234\nrest\n", "1234", ""},
      {"123456", std::nullopt, "unexpected EOF"},
      {"", std::nullopt, "unexpected EOF"},
      {"\n", std::nullopt, "PIN gol"},
      {"\r\n", std::nullopt, "PIN gol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Scoped to one iteration: the destructor restores stdin before the next case builds its pipe.
    StdinFrom in(c.input);
    auto pin = readPIN("PIN token (nu se afișează): ");
    if (c.pin) {
      ASSERT_TRUE(pin) << pin.error().text();
      EXPECT_EQ(*pin, *c.pin);
    } else {
      ASSERT_FALSE(pin);
      EXPECT_EQ(pin.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace console::testing
