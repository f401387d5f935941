// "chipkey diagnose" as a process: the report in a private file whose path
// it prints, against the SoftHSM2 token and with no token at all; and the
// run script's question whether any module reports a token.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common/files.h"
#include "console/child.h"
#include "relay/stores.h"
#include "testpki/testpki.h"

namespace console::testing {
namespace {

using namespace std::chrono_literals;

class DiagnoseProcess : public ::testing::Test {
 protected:
  testsupport::TempDir home;
  testsupport::ScopedEnv config{"XDG_CONFIG_HOME", (home.path() / "config").string()};
  testsupport::ScopedEnv data{"XDG_DATA_HOME", (home.path() / "data").string()};

  // Every address the report asks is a loopback port nobody listens on.
  std::map<std::string, std::string> Env(const std::string& modules) {
    auto port = [] { return std::to_string(FreePort()); };
    return {{"CHIPKEY_PKCS11_MODULES", modules},
            {"XDG_CONFIG_HOME", (home.path() / "config").string()},
            {"XDG_DATA_HOME", (home.path() / "data").string()},
            {"XDG_STATE_HOME", (home.path() / "state").string()},
            {"CHIPKEY_DIAGNOSE_TIMEOUT", "300ms"},
            {"RELAY_BROKER_URL", "ws://127.0.0.1:" + port() + "/v1/agent/ws"},
            {"CHIPKEY_TSA_URL", ""},
            {"CHIPKEY_ANAF_HOST", "127.0.0.1:" + port()},
            {"CHIPKEY_ADDR", "127.0.0.1:" + port()}};
  }

  // Runs it and returns the report, checking the file and its mode.
  std::string Run(const std::string& modules) {
    Child child({"diagnose"}, Env(modules));
    EXPECT_EQ(child.Wait(30s), 0) << child.err();
    const std::string prefix = "Raportul de diagnosticare: ";
    EXPECT_EQ(child.out().rfind(prefix, 0), 0u) << child.out();
    if (child.out().size() <= prefix.size()) return "";
    const std::filesystem::path file = child.out().substr(prefix.size(), child.out().size() - prefix.size() - 1);
    EXPECT_EQ(file.parent_path(), home.path() / "state" / "chipkey");
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    return common::ReadFile(file).value_or("");
  }
};

TEST_F(DiagnoseProcess, AgainstTheSoftHSMToken) {
  testsupport::SoftHsmToken token("Chipkey Diag", "482916");
  token.Import(testsupport::TestPKI::Small().leaf, "Semnatura", "\x01");
  ASSERT_TRUE(relay::SavePIN(token.pin()));
  const std::string report = Run(testsupport::SoftHsmToken::ModulePath());
  for (const char* want : {"chipkey 1.9.0", "token \"Chipkey Diag\"", "PIN count low: no, final try: no, locked: no",
                           "certificate \"Semnatura\": Ion Popescu", "PIN stored: yes", "paired: no",
                           "(each bounded to 300 ms)", "relay broker ws://127.0.0.1:", "timestamp authority: not configured",
                           "== Log =="}) {
    EXPECT_NE(report.find(want), std::string::npos) << want << "\n" << report;
  }
  EXPECT_EQ(report.find(token.pin()), std::string::npos) << report;
}

TEST_F(DiagnoseProcess, WithNoToken) {
  const std::string report = Run("/nonexistent/opensc-pkcs11.so");
  for (const char* want : {"/nonexistent/opensc-pkcs11.so: not found", "no module reports an initialised token",
                           "PIN stored: no"}) {
    EXPECT_NE(report.find(want), std::string::npos) << want << "\n" << report;
  }
}

TEST_F(DiagnoseProcess, TakesNoArguments) {
  Child child({"diagnose", "now"}, Env("/nonexistent/x.so"));
  EXPECT_EQ(child.Wait(), 2);
  EXPECT_EQ(child.err(), "folosire: chipkey diagnose\n");
}

// scripts/run.sh creates the demo token only when no module of the search
// list reports a token to sign with: a module file that merely exists does
// not count, nor does SoftHSM2's uninitialised free slot.
TEST(FindToken, OnlyAnInitialisedTokenCounts) {
  const std::string helper = std::string(CHIPKEY_BINARY_DIR) + "/src/cmd/chipkey/chipkey-demo-token";
  auto run = [&](const std::string& modules, std::string* out) {
    *out = Shell("CHIPKEY_PKCS11_MODULES='" + modules + "' '" + helper + "' find-token; echo \"exit=$?\"");
  };
  std::string out;
  {
    testsupport::TempDir empty;
    std::filesystem::create_directory(empty.path() / "tokens");
    std::ofstream(empty.path() / "softhsm2.conf")
        << "directories.tokendir = " << (empty.path() / "tokens").string() << "\nobjectstore.backend = file\n";
    testsupport::ScopedEnv conf("SOFTHSM2_CONF", (empty.path() / "softhsm2.conf").string());
    run(testsupport::SoftHsmToken::ModulePath(), &out);
    EXPECT_EQ(out, "exit=1\n") << "SoftHSM2's free slot only";
  }
  run("/nonexistent/libeToken.so", &out);
  EXPECT_EQ(out, "exit=1\n");
  // OpenSC installed and no card in any reader (no reader at all here).
  const std::string opensc = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
  if (std::filesystem::exists(opensc)) {
    run(opensc, &out);
    EXPECT_EQ(out, "exit=1\n") << "OpenSC without a card";
  }
  testsupport::SoftHsmToken token("Chipkey Gasit");
  run("/nonexistent/libeToken.so:" + (std::filesystem::exists(opensc) ? opensc + ":" : std::string()) +
          testsupport::SoftHsmToken::ModulePath(),
      &out);
  EXPECT_EQ(out, testsupport::SoftHsmToken::ModulePath() + "\tChipkey Gasit\nexit=0\n");
}

}  // namespace
}  // namespace console::testing
