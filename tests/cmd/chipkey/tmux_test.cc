// One run of the dashboard in a real terminal (tmux): the view appears with
// the address, a signing request shows up as a row, "q" quits and the
// terminal is as it was before.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "console/child.h"
#include "console/tmux.h"
#include "testpki/testpki.h"

namespace console::testing {
namespace {

using namespace std::chrono_literals;

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The dashboard started in a tmux pane by a shell that notes the terminal
// modes before and after, and the exit status.
class DashboardInTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    token.Import(pki.leaf, "Signing Key", "\x01");
    const auto out = dir.path();
    std::string script = "printf 'BEFORE\\n'; stty -a > " + Quoted(out / "stty-before") + "; " +
                         Quoted(ChipkeyPath()) + "; echo $? > " + Quoted(out / "exit") + "; stty -a > " +
                         Quoted(out / "stty-after") + "; sleep 60";
    tmux.Run("new-session -d -s t -x 130 -y 50 -e CHIPKEY_ADDR=" + addr +
             " -e CHIPKEY_PKCS11_MODULES=" + testsupport::SoftHsmToken::ModulePath() +
             " -e SOFTHSM2_CONF=" + Quoted(token.confPath().string()) + " -e CHIPKEY_FORCE_LISTEN= " +
             Quoted("sh -c " + Quoted(script)));
  }

  // Waits for the shell to note the state after the program ended.
  void WaitForExit() {
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (Slurp(dir.path() / "stty-after").empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(100ms);
  }

  void ExpectTerminalRestored() {
    EXPECT_EQ(Slurp(dir.path() / "stty-after"), Slurp(dir.path() / "stty-before")) << "terminal modes restored";
    EXPECT_EQ(tmux.Run("display -p -t t '#{alternate_on}'"), "0\n");
    EXPECT_EQ(tmux.Run("display -p -t t '#{cursor_flag}'"), "1\n") << "cursor shown again";
    auto screen = tmux.Capture();
    EXPECT_NE(screen.find("BEFORE"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Chipkey Sign Service"), std::string::npos) << screen;
  }

  testsupport::SoftHsmToken token{"Dashboard Token", "246810"};
  testsupport::TestPKI pki = testsupport::TestPKI::Create();
  testsupport::TempDir dir;
  const int port = FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  Tmux tmux;
};

TEST_F(DashboardInTerminalTest, ShowsSigningAndQuitsOnQ) {
  ASSERT_TRUE(tmux.WaitFor("Listening " + addr, 30s)) << tmux.Capture();
  auto screen = tmux.Capture();
  EXPECT_NE(screen.find("Chipkey Sign Service"), std::string::npos);
  EXPECT_NE(screen.find("(Waiting for signing activity…)"), std::string::npos);
  EXPECT_EQ(screen.find("BEFORE"), std::string::npos) << "the dashboard is on the alternate screen";
  EXPECT_TRUE(tmux.WaitFor("● Token: Dashboard Token", 15s)) << tmux.Capture();

  // Log in and sign through the API; the outcome reaches the dashboard.
  auto [slots_status, slots_body] = HttpGet(port, "/api/slots");
  ASSERT_EQ(slots_status, 200) << slots_body;
  nlohmann::json slot;
  const auto listing = nlohmann::json::parse(slots_body);
  for (const auto& s : listing["slots"])
    if (s.value("token_label", "") == "Dashboard Token") slot = s;
  ASSERT_FALSE(slot.is_null()) << slots_body;
  auto [auth_status, auth_body] =
      HttpPost(port, "/api/authenticate",
               {{"pin", "246810"},
                {"slot_id", std::to_string(slot["slot_id"].get<unsigned long>())},
                {"module_index", std::to_string(slot["module_index"].get<int>())}});
  ASSERT_EQ(auth_status, 200) << auth_body;
  std::string bearer = nlohmann::json::parse(auth_body)["token"];
  auto [sel_status, sel_body] = HttpPost(port, "/api/certificates/select", {{"index", "0"}}, bearer);
  ASSERT_EQ(sel_status, 200) << sel_body;
  auto [sign_status, sign_body] = HttpPost(port, "/api/sign", {{"data", "hello"}}, bearer);
  ASSERT_EQ(sign_status, 200) << sign_body;

  ASSERT_TRUE(tmux.WaitFor("<5 bytes>", 10s)) << tmux.Capture();
  screen = tmux.Capture();
  EXPECT_NE(screen.find("Ion Popescu"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Events 1"), std::string::npos) << screen;
  EXPECT_EQ(tmux.Run("display -p -t t '#{alternate_on}'"), "1\n");

  tmux.Run("send-keys -t t q");
  WaitForExit();
  EXPECT_EQ(Slurp(dir.path() / "exit"), "0\n");
  ExpectTerminalRestored();
}

// Ended by a signal rather than a key: a termination request, and a crash.
class DashboardSignalTest : public DashboardInTerminalTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(DashboardSignalTest, RestoresTheTerminal) {
  ASSERT_TRUE(tmux.WaitFor("Listening " + addr, 30s)) << tmux.Capture();
  std::string shell_pid = tmux.Run("display -p -t t '#{pane_pid}'");
  std::string pid = Shell("pgrep -P " + shell_pid);
  ASSERT_FALSE(pid.empty());
  Shell(std::string("kill -") + GetParam() + " " + pid);
  WaitForExit();
  auto status = Slurp(dir.path() / "exit");
  if (std::string(GetParam()) == "TERM") {
    EXPECT_EQ(status, "143\n") << "ends as killed by SIGTERM";
  } else {
    EXPECT_NE(status, "0\n") << "a crash is not a clean exit";  // 139, or a sanitizer's status
  }
  ExpectTerminalRestored();
}

INSTANTIATE_TEST_SUITE_P(Signals, DashboardSignalTest, ::testing::Values("TERM", "SEGV"));

}  // namespace
}  // namespace console::testing
