// Remote signing with the signer on the token, as processes: `chipkey relay
// run` on a SoftHSM2 token, the test broker and its phone approver. The
// digest the phone approves is the one the signature carries, a repeated
// request gets the same document without a new preparation, the prepared
// state outlives the agent, and a request for another certificate stops.
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "console/child.h"
#include "common/text.h"
#include "relay/real_signer.h"
#include "relay/stores.h"
#include "relay_broker/broker_process.h"
#include "signcheck/signcheck.h"
#include "testpki/testpki.h"

namespace console::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kPIN[] = "246810";

std::string B64(std::string_view s) { return common::Base64Encode(s); }
std::string Unb64(const std::string& s) {
  std::string out;
  EXPECT_TRUE(common::Base64Decode(s, out)) << s;
  return out;
}

class RemoteTokenSigning : public ::testing::Test {
 protected:
  void SetUp() override {
    token_.Import(pki_.leaf, "Semnătură calificată", "\x01");
    const testsupport::ImportParts certOnly{.certificate = true, .privateKey = false};
    token_.Import(pki_.intermediate, "Emitent", "\x02", certOnly);
    // The PIN is stored as `relay set-pin` stores it.
    setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    ASSERT_TRUE(relay::SavePIN(kPIN).has_value());
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    Child enroll({"relay", "enroll", "CODE-1"}, Env());
    ASSERT_EQ(enroll.Wait(), 0) << enroll.err();
    broker_.Command({{"cmd", "set"}, {"p_pub", broker_.phonePub()}});
  }

  std::map<std::string, std::string> Env() {
    return {{"XDG_CONFIG_HOME", (home_.path() / "config").string()},
            {"XDG_DATA_HOME", (home_.path() / "data").string()},
            {"SSL_CERT_FILE", broker_.caFile().string()},
            {"RELAY_BROKER_URL", broker_.URL()},
            {"CHIPKEY_PKCS11_MODULES", testsupport::SoftHsmToken::ModulePath()},
            {"CHIPKEY_RELAY_REAL_SIGNER", "1"}};
  }

  // The agent, running until the returned child is stopped.
  std::unique_ptr<Child> StartAgent() {
    auto child = std::make_unique<Child>(std::vector<std::string>{"relay", "run"}, Env());
    EXPECT_TRUE(child->WaitForStdout("Semnatar REAL activ: " + pki_.leaf.cert.CommonName() + "\n", 30s))
        << child->err();
    EXPECT_TRUE(broker_.Next("auth_ok"));
    return child;
  }
  void StopAgent(std::unique_ptr<Child> child) {
    child->Signal(SIGTERM);
    EXPECT_EQ(child->Wait(), 0) << child->err();
    EXPECT_TRUE(broker_.Next("closed"));
  }

  // Sends a request and returns its answer frame.
  json Ask(const std::string& type, const std::string& id, json payload, json approval = nullptr) {
    json f = {{"t", type}, {"id", id}, {"payload", std::move(payload)}};
    if (!approval.is_null()) f["approval"] = std::move(approval);
    broker_.Command({{"cmd", "send"}, {"frame", f}});
    const std::string result = type == "prepare-request" ? "prepare-result" : "sign-result";
    auto ev = broker_.Next(
        [&](const json& e) {
          return e.value("ev", "") == "recv" && e.contains("frame") && e["frame"].value("t", "") == result &&
                 e["frame"].value("id", "") == id;
        },
        60s);
    if (!ev) {
      ADD_FAILURE() << "no " << result << " for " << id;
      return json::object();
    }
    return (*ev)["frame"];
  }
  json Approve(const std::string& reqID, const std::string& hashB64) {
    return broker_.Command({{"cmd", "approve"}, {"req_id", reqID}, {"hash_b64", hashB64}})["approval"];
  }
  json Payload() const {
    return {{"pdf_b64", B64(input_)}, {"doc_name", "Contract 7.pdf"}, {"page", 1}, {"llx", 320.0}, {"lly", 40.0},
            {"scale", 1.0},           {"reason", "Aprobat pe telefon"}};
  }
  static std::string Signed(const json& f) {
    if (!f.contains("payload")) return "<" + f.value("msg", "no payload") + ">";
    return Unb64(f["payload"].value("signed_pdf_b64", ""));
  }
  size_t PreparedFiles() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e :
         fs::directory_iterator(home_.path() / "config" / "TindralZarozad" / "prepared")) {
      n++;
    }
    return n;
  }

  testsupport::TempDir home_;
  testsupport::TestPKI pki_ = testsupport::TestPKI::Create();
  testsupport::SoftHsmToken token_{"Chipkey Relay", kPIN};
  // The token holds the signer and its issuer, not the root.
  signcheck::Validators check_{pki_.root.certPEM, /*rootEmbedded=*/false};
  testsupport::RelayBroker broker_;
  const std::string input_ = testpdfs::Make({.pageTree = {1}});
};

TEST_F(RemoteTokenSigning, PhoneApprovesTheDigestTheTokenSigns) {
  auto agent = StartAgent();

  json prepared = Ask("prepare-request", "r-1", Payload());
  ASSERT_TRUE(prepared.contains("payload")) << prepared;
  const std::string hashB64 = prepared["payload"].value("hash_b64", "");
  EXPECT_EQ(PreparedFiles(), 1u);

  json sign = Ask("sign-request", "r-1", Payload(), Approve("r-1", hashB64));
  const std::string signedPdf = Signed(sign);
  ASSERT_EQ(signedPdf.rfind(input_, 0), 0u) << signedPdf.substr(0, 200);
  EXPECT_EQ(check_.All(input_, signedPdf), "");
  EXPECT_EQ(B64(signcheck::MessageDigest(signedPdf)), hashB64);
  EXPECT_EQ(PreparedFiles(), 0u);

  // The same request again: the stored document, and no new preparation
  // that a token signature could complete.
  json repeated = Ask("sign-request", "r-1", Payload(), Approve("r-1", hashB64));
  EXPECT_EQ(Signed(repeated), signedPdf);
  EXPECT_EQ(PreparedFiles(), 0u);

  // A request for another company's certificate stops before the token.
  json other = Payload();
  other["expected_cert_sha256"] = relay::CertFingerprint(pki_.intermediate.cert);
  json refused = Ask("prepare-request", "r-2", other);
  EXPECT_EQ(refused.value("msg", ""),
            "nu s-a putut pregăti documentul: certificatul de pe token nu e cel al firmei pentru care e cererea "
            "(semnarea s-a oprit): tokenul potrivit nu e conectat sau e al altei firme");
  EXPECT_EQ(PreparedFiles(), 0u);
  StopAgent(std::move(agent));
}

TEST_F(RemoteTokenSigning, PreparedStateOutlivesTheAgent) {
  auto agent = StartAgent();
  json prepared = Ask("prepare-request", "r-1", Payload());
  ASSERT_TRUE(prepared.contains("payload")) << prepared;
  const std::string hashB64 = prepared["payload"].value("hash_b64", "");
  StopAgent(std::move(agent));

  // The phone approves while the agent restarts; the new agent process
  // completes the preparation the old one made.
  json approval = Approve("r-1", hashB64);
  agent = StartAgent();
  json sign = Ask("sign-request", "r-1", Payload(), approval);
  const std::string signedPdf = Signed(sign);
  ASSERT_EQ(signedPdf.rfind(input_, 0), 0u) << signedPdf.substr(0, 200);
  EXPECT_EQ(check_.All(input_, signedPdf), "");
  EXPECT_EQ(B64(signcheck::MessageDigest(signedPdf)), hashB64);
  StopAgent(std::move(agent));
}

}  // namespace
}  // namespace console::testing
