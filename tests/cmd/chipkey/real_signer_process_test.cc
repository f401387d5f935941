// `chipkey relay run` with the signer on the token: the index settings, where
// the PIN comes from (an empty stored PIN is no PIN), and the certificate the
// tunnel announces, on the scriptable test module so that every PIN that
// reaches the token is seen.
#include <csignal>
#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "console/child.h"
#include "mock_config.h"
#include "relay/real_signer.h"
#include "relay/stores.h"
#include "relay_broker/broker_process.h"
#include "testpki/testpki.h"

namespace console::testing {
namespace {

using namespace std::chrono_literals;

// The PIN the mock token accepts; every successful case expects exactly this value in the PIN log.
constexpr char kPIN[] = "1234";
// Printed on standard output once the token signer is ready; tests wait for it before talking to
// the broker.
constexpr char kStarted[] = "Semnatar REAL activ: Ion Popescu\n";

const testsupport::TestPKI& PKI() { return testsupport::TestPKI::Small(); }

class RealSignerRun : public ::testing::Test {
 protected:
  // Puts one key pair on a mock token in slot 4 with PIN kPIN, writes the mock configuration, and
  // then enrolls with the test broker so that `relay run` has something to connect with. A failed
  // ASSERT here stops the test.
  void SetUp() override {
    auto& t = mock_.AddToken("card").SlotID(4).Label("Semnatura").Serial("1001").Pin(kPIN);
    t.AddKeyPair(PKI().leaf.cert.der(), PKI().leaf.keyPEM, "\x01", "Semnatura");
    ASSERT_TRUE(mock_.Install().has_value());
    auto r = Run({"relay", "enroll", "CODE-1"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Caller keys win because emplace does not overwrite. CHIPKEY_RELAY_REAL_SIGNER=1 selects the
  // token signer. The mock configuration variable ties the module to the configuration whose PIN
  // log PinsSent reads.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> extra = {}) {
    extra.emplace("XDG_CONFIG_HOME", (home_.path() / "config").string());
    extra.emplace("XDG_DATA_HOME", (home_.path() / "data").string());
    extra.emplace("SSL_CERT_FILE", broker_.caFile().string());
    extra.emplace("RELAY_BROKER_URL", broker_.URL());
    extra.emplace("CHIPKEY_PKCS11_MODULES", pkcs11mock::kModulePath);
    extra.emplace(pkcs11mock::kConfigEnv, mock_.config_path().string());
    extra.emplace("CHIPKEY_RELAY_REAL_SIGNER", "1");
    return extra;
  }

  struct Outcome {
    std::optional<int> status;
    std::string out, err;
  };
  // Waits for the child to exit and returns its optional status together with both output streams.
  Outcome Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
              const ChildInput& input = {}) {
    Child child(args, Env(std::move(env)), input);
    auto status = child.Wait();
    return {status, child.out(), child.err()};
  }

  // Stores a PIN file for the child's user: protected like `relay set-pin`
  // does, or written plainly (an empty one cannot be stored otherwise).
  void StorePIN(const std::string& pin) {
    // SavePIN and pinFile resolve paths from this test process's own environment, so the child's
    // XDG directories are set here only briefly. They are unset, not restored, afterwards.
    setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    if (pin.empty()) {
      // A plain record with an empty pin_b64; SavePIN is not used for this case.
      testsupport::WriteFile(relay::pinFile().value(), R"({"protected": false, "pin_b64": ""})");
    } else {
      ASSERT_TRUE(relay::SavePIN(pin).has_value());
    }
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
  }

  // Standard error without the process log's dated lines.
  static std::string Messages(const std::string& err) {
    // multiline makes ^ match after every newline, so whole dated lines, including their newline,
    // are removed wherever they appear.
    static const std::regex logLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*\n)", std::regex::multiline);
    return std::regex_replace(err, logLine, "");
  }

  // One entry per record in the mock's PIN log, in order; a login made without a PIN shows as
  // "(null)".
  std::vector<std::string> PinsSent() {
    std::vector<std::string> out;
    const auto records = pkcs11mock::ReadPinLog(mock_.pin_log()).value();
    for (const auto& r : records) out.push_back(r.pin.value_or("(null)"));
    return out;
  }

  testsupport::TempDir home_;
  testsupport::TempDir mockDir_;
  // Declared after mockDir_ because members are built in declaration order and this one uses that
  // directory's path.
  pkcs11mock::MockConfig mock_{mockDir_.path()};
  testsupport::RelayBroker broker_;
};

TEST_F(RealSignerRun, StartsWithTheStoredPINAndAnnouncesTheCertificate) {
  StorePIN(kPIN);
  Child child({"relay", "run"}, Env());
  ASSERT_TRUE(child.WaitForStdout(kStarted, 15s)) << child.err();
  auto hello = broker_.Next("hello");
  ASSERT_TRUE(hello);
  // The hello frame must announce the fingerprint of the leaf certificate on the token.
  EXPECT_EQ((*hello)["frame"].value("cert_sha256", ""), relay::CertFingerprint(PKI().leaf.cert));
  ASSERT_TRUE(broker_.Next("auth_ok"));
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0) << child.err();
  // Exactly one login, made with the stored PIN.
  EXPECT_EQ(PinsSent(), std::vector<std::string>{kPIN});
  EXPECT_TRUE(std::filesystem::is_directory(home_.path() / "config" / "TindralZarozad" / "prepared"));
}

TEST_F(RealSignerRun, EmptyStoredPINIsNoPIN) {
  StorePIN("");
  // With an empty stored PIN, the PIN is read from standard input instead, as one
  // newline-terminated line; the token sees only the piped PIN.
  Child child({"relay", "run"}, Env(), {ChildInput::kPipe, std::string(kPIN) + "\n"});
  ASSERT_TRUE(child.WaitForStdout(kStarted, 15s)) << child.err();
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0) << child.err();
  EXPECT_EQ(PinsSent(), std::vector<std::string>{kPIN});
}

// Every case ends with status 1, nothing on standard output, and no hello frame at the broker. Bad
// index settings are refused before any login. A certificate index past the list is detected only
// after logging in, so that case sends the PIN.
TEST_F(RealSignerRun, RefusalsBeforeAndAtTheToken) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string storedPIN;  // "" = none
    std::string input;      // piped standard input
    std::string err;        // standard error, or its beginning when it ends in "…"
    std::vector<std::string> pins;
  } cases[] = {
      {"slot index not a number", {{"CHIPKEY_RELAY_SLOT_INDEX", "abc"}}, kPIN, "",
       "Semnatarul cu token nu a pornit: CHIPKEY_RELAY_SLOT_INDEX invalid: \"abc\"\n", {}},
      {"negative certificate index", {{"CHIPKEY_RELAY_CERT_INDEX", "-1"}}, kPIN, "",
       "Semnatarul cu token nu a pornit: CHIPKEY_RELAY_CERT_INDEX invalid: \"-1\"\n", {}},
      {"overflowing slot index", {{"CHIPKEY_RELAY_SLOT_INDEX", "4294967296"}}, kPIN, "",
       "Semnatarul cu token nu a pornit: CHIPKEY_RELAY_SLOT_INDEX invalid: \"4294967296\"\n", {}},
      {"certificate index past the list", {{"CHIPKEY_RELAY_CERT_INDEX", "5"}}, kPIN, "",
       "Semnatarul cu token nu a pornit: index certificat invalid: 5 din 1\n", {kPIN}},
      {"no stored PIN, input without a line end", {}, "", "1234",
       "Semnatarul cu token nu a pornit: citirea PIN-ului a eșuat: unexpected EOF\n", {}},
      {"wrong stored PIN", {}, "9999", "", "Semnatarul cu token nu a pornit: PIN respins de token: …", {"9999"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The PIN log and the stored PIN file are cleared for each case, so neither records nor a
    // stored PIN carry over between cases.
    std::filesystem::remove(mock_.pin_log());
    std::filesystem::remove(home_.path() / "config" / "TindralZarozad" / "pin.dpapi");
    if (!c.storedPIN.empty()) StorePIN(c.storedPIN);
    auto r = Run({"relay", "run"}, c.env, {ChildInput::kPipe, c.input});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string err = Messages(r.err);
    // A trailing "…" means only the prefix is compared, because the token's own reason follows it.
    if (c.err.ends_with("…")) {
      // std::string("…").size() is the byte length of the UTF-8 ellipsis, which is 3, not 1.
      EXPECT_TRUE(err.starts_with(c.err.substr(0, c.err.size() - std::string("…").size()))) << err;
    } else {
      EXPECT_EQ(err, c.err);
    }
    EXPECT_EQ(PinsSent(), c.pins);
  }
  EXPECT_EQ(broker_.Count("hello"), 0);
}

// After a refusal the stored PIN file is gone. The second run therefore has no stored PIN, reads
// empty standard input, hits EOF, and never sends 9999 again.
TEST_F(RealSignerRun, RefusedStoredPINIsNotSentAgain) {
  StorePIN("9999");
  auto first = Run({"relay", "run"});
  EXPECT_EQ(first.status, 1);
  EXPECT_TRUE(Messages(first.err).starts_with("Semnatarul cu token nu a pornit: PIN respins de token: ")) << first.err;
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "config" / "TindralZarozad" / "pin.dpapi"));

  auto second = Run({"relay", "run"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(Messages(second.err), "Semnatarul cu token nu a pornit: citirea PIN-ului a eșuat: unexpected EOF\n");
  EXPECT_EQ(PinsSent(), std::vector<std::string>{"9999"});
}

}  // namespace
}  // namespace console::testing
