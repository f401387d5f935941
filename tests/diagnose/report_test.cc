// The diagnostics report over real components: a SoftHSM2 token, the
// per-user stores holding a PIN and a paired identity, loopback services
// that answer, refuse or stay silent, and the log directory.
#include "diagnose/report.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/text.h"
#include "relay/identity.h"
#include "relay/stores.h"
#include "testpki/testpki.h"

namespace diagnose {
namespace {

using testsupport::ScopedEnv;

// A loopback port that takes connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ReportTest : public ::testing::Test {
 protected:
  testsupport::TempDir home;
  ScopedEnv config{"XDG_CONFIG_HOME", (home.path() / "config").string()};
  ScopedEnv data{"XDG_DATA_HOME", (home.path() / "data").string()};
  ScopedEnv anaf{"CHIPKEY_ANAF_HOST", nullptr};

  Options Base(std::vector<std::string> modules) {
    Options o;
    o.program = "chipkey";
    o.modulePaths = std::move(modules);
    o.probeTimeout = std::chrono::milliseconds(500);
    o.logDir = home.path() / "state" / "chipkey";
    return o;
  }
};

TEST_F(ReportTest, TokenStoresServicesAndLogWithoutASecret) {
  testsupport::SoftHsmToken token("Chipkey Diag", "246813");
  const auto& pki = testsupport::TestPKI::Small();
  token.Import(pki.leaf, "Semnatura", "\x01");

  const std::string pin = "246813";
  ASSERT_TRUE(relay::SavePIN(pin));
  auto identity = relay::NewIdentity();
  ASSERT_TRUE(identity);
  ASSERT_TRUE(identity->Store());
  const std::string seed = identity->priv().substr(0, 32);
  ASSERT_TRUE(relay::SaveExpectedTokenSerial("SERIAL-77"));
  auto pinFile = relay::pinFile();
  ASSERT_TRUE(pinFile);
  auto pinBlob = common::ReadFile(*pinFile);
  ASSERT_TRUE(pinBlob);

  testsupport::HttpServer broker;  // any answer counts, 404 included
  SilentServer silent;
  const std::string tsaPassword = "tsa-parola-31c7";
  Options o = Base({testsupport::SoftHsmToken::ModulePath(), "/nonexistent/libeToken.so"});
  o.targets = {
      {"relay broker", "ws://127.0.0.1:" + std::to_string(broker.Port()) + "/v1/agent/ws"},
      {"timestamp authority",
       "http://firma:" + tsaPassword + "@127.0.0.1:" + std::to_string(silent.Port()) + "/tsa?cheie=" + tsaPassword},
      {"ANAF", "https://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/"},
      {"nothing", ""},
  };
  o.localAPI = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  std::filesystem::create_directories(o.logDir);
  std::ofstream(o.logDir / "chipkey.log") << "2026/01/01 10:00:00 old line\n"
                                          << "2026/01/01 10:00:01 [pkcs11] loaded library: x\n";

  const std::string report = BuildReport(o);
  for (const std::string& want : {
           std::string("chipkey 1.9.0"),
           std::string("OpenSSL 3"),
           std::string("libcurl/"),
           std::string("/nonexistent/libeToken.so: not found"),
           testsupport::SoftHsmToken::ModulePath() + ": loaded, SoftHSM",
           std::string("token \"Chipkey Diag\""),
           std::string("PIN count low: no, final try: no, locked: no"),
           std::string("certificate \"Semnatura\": Ion Popescu, issued by " + pki.intermediate.cert.CommonName() +
                       ", valid until "),
           std::string("token not initialised"),
           std::string("paired: yes, agent ID " + identity->AgentID()),
           std::string("PIN stored: yes"),
           std::string("expected token serial: SERIAL-77"),
           std::string("(each bounded to 500 ms)"),
           "relay broker ws://127.0.0.1:" + std::to_string(broker.Port()) + "/v1/agent/ws: answered HTTP 404 in ",
           "timestamp authority http://127.0.0.1:" + std::to_string(silent.Port()) + "/tsa: no answer after ",
           std::string("ANAF https://127.0.0.1:"),
           std::string("nothing: not configured"),
           o.localAPI + ": no agent answers",
           std::string("chipkey.log (last 40 lines):\n    2026/01/01 10:00:00 old line\n"),
           std::string("chipkey-tray.log: none"),
       }) {
    EXPECT_NE(report.find(want), std::string::npos) << want << "\n" << report;
  }
  EXPECT_EQ(broker.Hits("/v1/agent/ws"), 1);

  struct Secret {
    const char* what;
    std::string text;
  } secrets[] = {
      {"PIN", pin},
      {"agent key seed (hex)", common::HexLower(seed)},
      {"agent key seed (base64)", common::Base64Encode(seed)},
      {"agent key seed (raw)", seed},
      {"protected PIN file", *pinBlob},
      {"TSA password", tsaPassword},
  };
  for (const auto& s : secrets) EXPECT_EQ(report.find(s.text), std::string::npos) << s.what << "\n" << report;
}

TEST_F(ReportTest, NoTokenAndNothingStored) {
  testsupport::TempDir softhsm;
  std::filesystem::create_directory(softhsm.path() / "tokens");
  std::ofstream(softhsm.path() / "softhsm2.conf")
      << "directories.tokendir = " << (softhsm.path() / "tokens").string() << "\nobjectstore.backend = file\n";
  ScopedEnv conf("SOFTHSM2_CONF", (softhsm.path() / "softhsm2.conf").string());
  Options o = Base({testsupport::SoftHsmToken::ModulePath()});
  o.searched = {"/nonexistent/libeToken.so", testsupport::SoftHsmToken::ModulePath(), "/nonexistent/libASEP11.so"};
  const std::string report = BuildReport(o);
  for (const char* want : {"looked at 3 locations; not found: /nonexistent/libeToken.so, /nonexistent/libASEP11.so\n",
                           "token not initialised", "no module reports an initialised token", "paired: no",
                           "PIN stored: no", "expected token serial: (none)", "chipkey.log: none"}) {
    EXPECT_NE(report.find(want), std::string::npos) << want << "\n" << report;
  }
}

// In the tray the agent's session may hold the modules: they are listed,
// not loaded, and the agent's own facts stand in for the token section.
TEST_F(ReportTest, AgentFactsInsteadOfLoadingTheModules) {
  Options o = Base({"/nonexistent/libmodule.so", testsupport::SoftHsmToken::ModulePath()});
  o.readTokens = false;
  o.agentFacts = {{"Stare", "Activ - semnare disponibilă"}, {"Token", "Chipkey Test"}};
  const std::string report = BuildReport(o);
  for (const std::string& want :
       {std::string("/nonexistent/libmodule.so: not found"), testsupport::SoftHsmToken::ModulePath() + ": found\n",
        std::string("== Agent ==\n  Stare: Activ - semnare disponibilă\n  Token: Chipkey Test\n")}) {
    EXPECT_NE(report.find(want), std::string::npos) << want << "\n" << report;
  }
  EXPECT_EQ(report.find(": loaded"), std::string::npos) << report;
}

TEST_F(ReportTest, WrittenToAPrivateFile) {
  const auto dir = home.path() / "state" / "chipkey";
  auto file = WriteReport(dir, "raport\n");
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->parent_path(), dir);
  EXPECT_TRUE(file->filename().string().starts_with("diagnose-")) << *file;
  EXPECT_EQ(common::ReadFile(*file).value_or(""), "raport\n");
  struct stat st {};
  ASSERT_EQ(::stat(file->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(RedactURL, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://tsa.example/ts", "https://tsa.example/ts"},
      {"https://user:secret@tsa.example/ts", "https://tsa.example/ts"},
      {"https://user@tsa.example:8443", "https://tsa.example:8443"},
      {"http://tsa.example/ts?token=secret#frag", "http://tsa.example/ts"},
      {"wss://relay.example/v1/agent/ws", "wss://relay.example/v1/agent/ws"},
      {"https://tsa.example/a@b", "https://tsa.example/a@b"},  // an @ in the path is no user name
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.out) << c.in;
}

TEST(ProbeTimeout, FromTheEnvironment) {
  struct Case {
    const char* value;
    std::chrono::milliseconds want;
  } cases[] = {
      {nullptr, kProbeTimeout}, {"", kProbeTimeout}, {"2s", std::chrono::milliseconds(2000)},
      {"250ms", std::chrono::milliseconds(250)}, {"soon", kProbeTimeout}, {"0s", kProbeTimeout},
  };
  for (const auto& c : cases) {
    ScopedEnv env("CHIPKEY_DIAGNOSE_TIMEOUT", c.value ? std::string(c.value) : std::string());
    if (!c.value) ::unsetenv("CHIPKEY_DIAGNOSE_TIMEOUT");
    EXPECT_EQ(ProbeTimeoutFromEnv(), c.want) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace diagnose
