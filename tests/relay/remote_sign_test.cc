// Remote signing through the tunnel with the software test signer, against
// the Python test broker and its phone approver: the two-phase flow with an
// embedded approval, the interactive flow, every refusal of the approval
// gate, a repeated request answered from the store, and the id given back
// after a failed signature.
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "common/crypto.h"
#include "common/log.h"
#include "common/text.h"
#include "relay/approval.h"
#include "relay/handlers.h"
#include "relay/test_signer.h"
#include "relay/tunnel.h"
#include "relay_broker/broker_process.h"
#include "relay_fixture.h"
#include "signing/content_store.h"

namespace relay::testing {
namespace {

using signing::NewContentStore;
using signing::SHA256Hex;

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::RelayBroker;

// Every successful signature in these tests is asserted to equal kPDF followed by kSuffix, which
// is how a signed result is told apart from the stored input.
const std::string kPDF = "%PDF-1.7\n1 0 obj <<>> endobj\n%%EOF\n";
const std::string kSuffix = "|QES-SIGNED-TEST";

std::string B64(std::string_view s) { return common::Base64Encode(s); }
// A failed decode is recorded as a non-fatal expectation showing the offending text, and whatever
// out holds is still returned, so the test carries on.
std::string Unb64(const std::string& s) {
  std::string out;
  EXPECT_TRUE(common::Base64Decode(s, out)) << s;
  return out;
}

// The test signer, counting its signatures and failing on demand.
class CountingSigner : public Signer {
 public:
  // Counting preparations lets a test prove that a repeated request was answered without preparing
  // again.
  common::Result<std::string> HashToSign(std::string_view pdf, const SignPayload& p) override {
    ++prepared;
    return inner_.HashToSign(pdf, p);
  }
  common::Result<std::string> Sign(std::string_view pdf, const SignPayload& p, std::string_view approved) override {
    // exchange(false) reads and clears the flag in one atomic step, so one setting fails exactly
    // one Sign call, and that failed call is not counted in signatures.
    if (failNext.exchange(false)) return common::Fail("tokenul a refuzat");
    ++signatures;
    return inner_.Sign(pdf, p, approved);
  }
  // These are atomic because the tunnel calls the signer on the std::async thread while the test
  // thread reads the counters.
  std::atomic<int> prepared{0}, signatures{0};
  std::atomic<bool> failNext{false};

 private:
  SoftwareTestSigner inner_;
};

class RemoteSignTest : public HomeTest {
 protected:
  // HomeTest goes first so the store and any key files land in the private home; SSL_CERT_FILE
  // points TLS at the broker's CA; the short limits keep each test fast.
  void SetUp() override {
    HomeTest::SetUp();
    setenv("SSL_CERT_FILE", broker.caFile().c_str(), 1);
    cfg.BrokerURL = broker.URL();
    cfg.limits.handshake = 5s;
    cfg.limits.idle = 30s;
    cfg.limits.write = 5s;
    cfg.limits.firstDelay = 20ms;
    cfg.Signer = signer;
    cfg.Gate = NewApprovalGate();
    // The content store sits under home/continut; the tests later read stored PDFs back as
    // continut/pdf/<hex sha256>.pdf.
    auto store = NewContentStore(home.path() / "continut");
    ASSERT_TRUE(store) << store.error().text();
    cfg.Content = *store;
    auto id = NewIdentity();
    ASSERT_TRUE(id);
    identity = *id;
    // The identity's public key is registered before Start, so the broker can answer the tunnel's
    // authentication with auth_ok.
    broker.Command({{"cmd", "register"}, {"pub", identity.PubB64()}});
  }
  void TearDown() override {
    // Closing stop asks Run to return; if it has not returned within 20s the process aborts rather
    // than hang or leave a thread referring to a destroyed fixture.
    stop.Close();
    if (run.valid() && run.wait_for(20s) != std::future_status::ready) std::abort();
    unsetenv("SSL_CERT_FILE");
    HomeTest::TearDown();
  }

  // Starts the tunnel; the broker announces pPub (none when empty) in ready.
  void Start(const std::string& pPub) {
    // An empty pPub becomes JSON null, which the broker sends as no approver at all.
    broker.Command({{"cmd", "set"}, {"p_pub", pPub.empty() ? json(nullptr) : json(pPub)}});
    // Run gets its own thread; the future is kept so TearDown can wait for it.
    run = std::async(std::launch::async, [this] { return relay::Run(identity, stop, cfg); });
    // Waiting for auth_ok ensures no frame is sent before the tunnel is authenticated.
    ASSERT_TRUE(broker.Next("auth_ok"));
  }
  void Send(json frame) { broker.Command({{"cmd", "send"}, {"frame", std::move(frame)}}); }

  // Sends a request and returns its answer frame.
  json Ask(const std::string& type, const std::string& id, json payload, json approval = nullptr) {
    // The approval is attached only when one is given; without it, a sign-request takes the
    // interactive flow in which the agent asks the phone.
    json f = {{"t", type}, {"id", id}, {"payload", std::move(payload)}};
    if (!approval.is_null()) f["approval"] = std::move(approval);
    Send(f);
    // prepare-request is answered by prepare-result, and any other type by sign-result.
    std::string result = type == "prepare-request" ? "prepare-result" : "sign-result";
    // Only a received frame of the answer type with this id matches, so unrelated traffic such as
    // approval-request frames is skipped.
    auto ev = broker.Next([&](const json& e) {
      return e.value("ev", "") == "recv" && e.contains("frame") && e["frame"].value("t", "") == result &&
             e["frame"].value("id", "") == id;
    });
    if (!ev) {
      ADD_FAILURE() << "no " << result << " for " << id;
      // An empty object keeps the helpers from throwing: Msg then gives "" and Signed gives "<no
      // payload>".
      return json::object();
    }
    return (*ev)["frame"];
  }
  // opts passes phone options such as tamper, ts_offset, sig_len or signed_req_id through to the
  // broker's approve command; the approval from its reply is returned.
  json Approve(const std::string& reqID, const std::string& hashB64, json opts = json::object()) {
    opts["cmd"] = "approve";
    opts["req_id"] = reqID;
    opts["hash_b64"] = hashB64;
    return broker.Command(opts)["approval"];
  }
  static json Payload(std::string pdf, std::string reason = "Aprob") {
    return {{"pdf_b64", B64(pdf)}, {"doc_name", "Contract 12.pdf"}, {"page", 1}, {"llx", 100.0},
            {"lly", 50.0},        {"scale", 1.0},                  {"reason", reason}};
  }
  // Digest is the base64 of the SHA-256 of the PDF, the form that prepare-result returns as
  // hash_b64 and that the phone approves.
  static std::string Digest(const std::string& pdf) { return B64(common::Digest(common::Hash::SHA256, pdf)); }
  static std::string Msg(const json& f) { return f.value("msg", ""); }
  // When there is no payload, the error message comes back in angle brackets, so a failed
  // comparison shows why signing failed.
  static std::string Signed(const json& f) {
    if (!f.contains("payload")) return "<" + f.value("msg", "no payload") + ">";
    return Unb64(f["payload"].value("signed_pdf_b64", ""));
  }

  RelayBroker broker;
  // The signer is shared with cfg.Signer so the test can read its counters after the tunnel has
  // used it.
  std::shared_ptr<CountingSigner> signer = std::make_shared<CountingSigner>();
  Config cfg;
  Identity identity;
  common::OneShot stop;
  std::future<common::Status> run;
};

TEST_F(RemoteSignTest, PrepareThenSignWithTheEmbeddedApprovalThenRepeat) {
  Start(broker.phonePub());
  json prepared = Ask("prepare-request", "p-1", Payload(kPDF));
  ASSERT_TRUE(prepared.contains("payload")) << prepared;
  // The hex SHA-256 is the content_sha256 that names the stored file; hash_b64 is the base64
  // digest of the same bytes.
  const std::string hash = SHA256Hex(kPDF);
  EXPECT_EQ(prepared["payload"], json({{"hash_b64", Digest(kPDF)}, {"content_sha256", hash}}));
  EXPECT_EQ(testsupport::ReadFile(home.path() / "continut/pdf" / (hash + ".pdf")), kPDF);

  // The portal names the stored document by its hash alone.
  json byHash = Payload("");
  byHash.erase("pdf_b64");
  byHash["content_sha256"] = hash;
  json approval = Approve("s-1", prepared["payload"]["hash_b64"]);
  json first = Ask("sign-request", "s-1", byHash, approval);
  EXPECT_EQ(Signed(first), kPDF + kSuffix);
  EXPECT_EQ(signer->signatures, 1);

  // Repeated after a lost answer: the stored result, no second signature
  // (and the used approval is not looked at again).
  int preparedBefore = signer->prepared;
  json again = Ask("sign-request", "s-1", byHash, approval);
  EXPECT_EQ(Signed(again), kPDF + kSuffix);
  EXPECT_EQ(signer->signatures, 1);
  EXPECT_EQ(signer->prepared, preparedBefore);

  // The same id with the document inline binds the same, so it is served too;
  // another reason is another bind: verified afresh, and the id is used.
  EXPECT_EQ(Signed(Ask("sign-request", "s-1", Payload(kPDF), approval)), kPDF + kSuffix);
  // A different reason changes what the approval binds, so the stored result does not apply; the
  // approval is then checked afresh, is found already used, and signatures stays at 1.
  json otherReason = Ask("sign-request", "s-1", Payload(kPDF, "Alt motiv"), approval);
  EXPECT_EQ(Msg(otherReason), "aprobare respinsă: aprobare deja folosită (replay)");
  EXPECT_EQ(signer->signatures, 1);

  // Documents the agent does not hold.
  json unknown = byHash;
  // The hash of content never sent, so the store cannot hold it.
  unknown["content_sha256"] = SHA256Hex("never sent");
  EXPECT_EQ(Msg(Ask("sign-request", "s-2", unknown, Approve("s-2", Digest("x")))),
            "documentul nu mai este în agent; trimite-l din nou");
  json neither = Payload("");
  neither.erase("pdf_b64");
  EXPECT_EQ(Msg(Ask("prepare-request", "p-2", neither)), "cererea nu are nici document, nici amprentă");
  // "%%%" is not valid base64, so the request is refused as an invalid PDF.
  neither["pdf_b64"] = "%%%";
  EXPECT_EQ(Msg(Ask("prepare-request", "p-3", neither)), "PDF invalid");
}

TEST_F(RemoteSignTest, AStoredResultAnswersOnlyTheSameCertificateAndDocument) {
  // Two 64-character fingerprints; the agent is configured with firmA before Start.
  const std::string firmA(64, 'a'), firmB(64, 'b');
  cfg.CertSHA256 = firmA;
  Start(broker.phonePub());
  json approval = Approve("s-1", Digest(kPDF));
  ASSERT_EQ(Signed(Ask("sign-request", "s-1", Payload(kPDF), approval)), kPDF + kSuffix);

  const std::string refusal =
      "cererea cu acest id a fost semnată deja pentru alt document sau cu alt certificat; trimite o cerere nouă";
  // Each call builds a fresh inline payload, applies one change and resends it under s-1 with the
  // same approval, so every case meets the stored result of s-1.
  auto with = [&](auto change) {
    json p = Payload(kPDF);
    change(p);
    return Ask("sign-request", "s-1", p, approval);
  };
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string want;  // the refusal, or "" for the stored document
  } cases[] = {
      {"the agent's certificate named", [&](json& p) { p["expected_cert_sha256"] = firmA; }, ""},
      {"named in capitals", [&](json& p) { p["expected_cert_sha256"] = std::string(64, 'A'); }, ""},
      {"another firm's certificate", [&](json& p) { p["expected_cert_sha256"] = firmB; }, refusal},
      {"another document", [&](json& p) { p["pdf_b64"] = B64(kPDF + "%altul\n"); }, refusal},
      {"another document by its hash", [&](json& p) {
         p.erase("pdf_b64");
         p["content_sha256"] = SHA256Hex("altul");
       }, refusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json answer = with(c.change);
    if (c.want.empty()) {
      EXPECT_EQ(Signed(answer), kPDF + kSuffix);
    } else {
      EXPECT_EQ(Msg(answer), c.want);
    }
  }
  // Both matching cases were served from the store, and none of the refusals reached the signer.
  EXPECT_EQ(signer->signatures, 1);
}

TEST_F(RemoteSignTest, EveryRefusalOfTheGate) {
  Start(broker.phonePub());
  const std::string digest = Digest(kPDF);
  // The too-old case moves the approval's timestamp two minutes past 72 hours into the past.
  const int hours72 = 72 * 3600;
  struct Case {
    std::string name;
    json approvalOpts;  // options of the phone; null: the approval is not JSON of an approval
    std::string msg;
  } cases[] = {
      {"another request's id", {{"signed_req_id", "someone-else"}}, "aprobare respinsă: req_id nepotrivit"},
      {"too old", {{"ts_offset", -hours72 - 120}}, "aprobare respinsă: aprobare expirată sau din viitor"},
      {"from the future", {{"ts_offset", 120}}, "aprobare respinsă: aprobare expirată sau din viitor"},
      {"bad signature", {{"tamper", true}}, "aprobare respinsă: semnătura aprobării nu se verifică"},
      {"63-byte signature", {{"sig_len", 63}}, "aprobare respinsă: semnătura aprobării nu se verifică"},
      {"65-byte signature", {{"sig_len", 65}}, "aprobare respinsă: semnătura aprobării nu se verifică"},
      {"not an approval", nullptr, "aprobare invalidă"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh id (g-1, g-2, ...), so no case is refused as a replay of an earlier
    // one.
    std::string id = "g-" + std::to_string(++n);
    // With null options, a hand-built object with an empty sig and a fractional ts is sent instead
    // of the phone's approval.
    json approval = c.approvalOpts.is_null() ? json({{"req_id", id}, {"ts_approv", 1.5}, {"sig", ""}})
                                             : Approve(id, digest, c.approvalOpts);
    EXPECT_EQ(Msg(Ask("sign-request", id, Payload(kPDF), approval)), c.msg);
  }
  // No refused request reached the signer.
  EXPECT_EQ(signer->signatures, 0);

  // Used once: the same approval again is a replay.
  json good = Approve("g-ok", digest);
  EXPECT_EQ(Signed(Ask("sign-request", "g-ok", Payload(kPDF), good)), kPDF + kSuffix);
  json replay = Ask("sign-request", "g-ok", Payload(kPDF, "altceva"), good);
  EXPECT_EQ(Msg(replay), "aprobare respinsă: aprobare deja folosită (replay)");

  // Requests the handler refuses before the gate.
  json infinite = Payload(kPDF);
  // Here the handler refuses the request before the gate, even though bad-2 carries an approval.
  infinite["scale"] = 1e308;
  EXPECT_EQ(Msg(Ask("prepare-request", "bad-1", infinite)), "cerere de pregătire invalidă");
  EXPECT_EQ(Msg(Ask("sign-request", "bad-2", infinite, good)), "cerere de semnare invalidă");
  json fractionalPage = Payload(kPDF);
  fractionalPage["page"] = 1.5;
  // A non-integer page is refused the same way, and the signature count stays at the single one
  // from g-ok.
  EXPECT_EQ(Msg(Ask("sign-request", "bad-3", fractionalPage, good)), "cerere de semnare invalidă");
  EXPECT_EQ(signer->signatures, 1);
}

TEST_F(RemoteSignTest, WithoutAnApproverOnlyPreparingIsServed) {
  // A compressed point is refused, so the gate has no approver.
  Start(broker.phonePubCompressed());
  // The gate's state follows what the broker announced when the tunnel started.
  EXPECT_FALSE(cfg.Gate->hasApprover());
  json prepared = Ask("prepare-request", "p-1", Payload(kPDF));
  EXPECT_EQ(prepared["payload"]["hash_b64"], Digest(kPDF)) << prepared;
  // Any approval and even a junk payload get the same refusal, so the missing-approver check comes
  // before the payload is parsed.
  for (json approval : {json("whatever"), json(nullptr)}) {
    EXPECT_EQ(Msg(Ask("sign-request", "s-1", {{"junk", true}}, approval)), "niciun telefon de aprobare înrolat");
  }
  // The broker names the phone later.
  Send({{"t", "approver-update"}, {"p_pub", broker.phonePub()}});
  // The ping is used as a barrier: once the pong arrives, the approver-update sent before it is
  // taken to have been applied.
  Send({{"t", "ping"}, {"id", "sync"}});
  ASSERT_TRUE(broker.NextFrame("pong"));
  EXPECT_TRUE(cfg.Gate->hasApprover());
  EXPECT_EQ(Signed(Ask("sign-request", "s-2", Payload(kPDF), Approve("s-2", Digest(kPDF)))), kPDF + kSuffix);
}

TEST_F(RemoteSignTest, AFailedSignatureGivesTheApprovalBack) {
  Start(broker.phonePub());
  json approval = Approve("u-1", Digest(kPDF));
  // Only the first Sign call fails; the flag clears itself.
  signer->failNext = true;
  EXPECT_EQ(Msg(Ask("sign-request", "u-1", Payload(kPDF), approval)), "zarozad eșuată: tokenul a refuzat");
  // The failed attempt leaves no stored result for u-1.
  EXPECT_FALSE(std::filesystem::exists(cfg.Content->resultPath("u-1")));
  // The same approval and id succeed afterwards, so a failed signature gives the approval back.
  EXPECT_EQ(Signed(Ask("sign-request", "u-1", Payload(kPDF), approval)), kPDF + kSuffix);
  EXPECT_EQ(signer->signatures, 1);
}

TEST_F(RemoteSignTest, InteractiveFlowAsksThePhone) {
  // ApprovalWait bounds how long the agent waits for the phone, so the silent case expires after
  // 500ms.
  cfg.ApprovalWait = 500ms;
  Start(broker.phonePub());
  broker.Command({{"cmd", "set"}, {"phone", "approve"}, {"phone_opts", json::object()}});
  json answer = Ask("sign-request", "i-1", Payload(kPDF));
  EXPECT_EQ(Signed(answer), kPDF + kSuffix);
  // Counts every approval-request the broker has received since the test began.
  auto asked = [&] {
    return broker.Count([](const json& e) {
      return e.value("ev", "") == "recv" && e.contains("frame") && e["frame"].value("t", "") == "approval-request";
    });
  };
  EXPECT_EQ(asked(), 1);
  // An interactive signature stores no result, unlike the two-phase flow.
  EXPECT_FALSE(std::filesystem::exists(cfg.Content->resultPath("i-1"))) << "this flow binds no result";

  struct Case {
    std::string phone;
    json opts;
    std::string msg;
  } cases[] = {
      {"garbage", json::object(), "răspuns de aprobare invalid"},
      {"silent", json::object(), "aprobarea pe telefon a expirat"},
      {"approve", {{"tamper", true}}, "aprobare respinsă: semnătura aprobării nu se verifică"},
      {"approve", {{"ts_offset", 3600}}, "aprobare respinsă: aprobare expirată sau din viitor"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phone + " " + c.opts.dump());
    broker.Command({{"cmd", "set"}, {"phone", c.phone}, {"phone_opts", c.opts}});
    // The ids run i-2, i-4, ... so they never collide with i-1 or with each other.
    EXPECT_EQ(Msg(Ask("sign-request", "i-" + std::to_string(n += 2), Payload(kPDF))), c.msg);
  }
  // One request from the first call plus four cases gives 5, so garbage and silent answers were
  // asked for too.
  EXPECT_EQ(asked(), 5);
  EXPECT_EQ(signer->signatures, 1);
}

TEST_F(RemoteSignTest, TheApprovalRequestCarriesTheDigest) {
  Start(broker.phonePub());
  // The test answers for the phone, after looking at what it was asked.
  const auto sent = std::chrono::system_clock::now();
  Send({{"t", "sign-request"}, {"id", "i-9"}, {"payload", Payload(kPDF)}});
  auto ask = broker.NextFrame("approval-request");
  ASSERT_TRUE(ask);
  json req = (*ask)["frame"];
  EXPECT_EQ(req["id"], "i-9");
  json p = req["payload"];
  EXPECT_EQ(p["req_id"], "i-9");
  EXPECT_EQ(p["doc_name"], "Contract 12.pdf");
  EXPECT_EQ(p["hash_b64"], Digest(kPDF));
  ASSERT_TRUE(p["ts"].is_number_integer());
  int64_t ts = p["ts"];
  int64_t now = std::chrono::floor<std::chrono::seconds>(sent.time_since_epoch()).count();
  EXPECT_GE(ts, now - 5);
  EXPECT_LE(ts, now + 60);
  // Exactly four fields: req_id, doc_name, hash_b64 and ts.
  EXPECT_EQ(p.size(), 4u);
  json approval = Approve("i-9", p["hash_b64"]);
  Send({{"t", "approval-response"}, {"id", "i-9"}, {"payload", approval}});
  // The second response must not sign again, as the count of 1 below shows.
  Send({{"t", "approval-response"}, {"id", "i-9"}, {"payload", approval}});  // a second is dropped
  auto result = broker.NextFrame("sign-result");
  ASSERT_TRUE(result);
  EXPECT_EQ(Signed((*result)["frame"]), kPDF + kSuffix);
  EXPECT_EQ(signer->signatures, 1);
}

}  // namespace
}  // namespace relay::testing
