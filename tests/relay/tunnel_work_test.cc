// The tunnel driven as a broker drives it for days, against the Python test
// broker: many requests in a row, more work than the budget holds, a broker
// that stops reading or reads slowly, and a stop while work waits.
#include <atomic>
#include <fstream>
#include <future>
#include <set>

#include "common/crypto.h"
#include "common/text.h"
#include "relay/anaf_client.h"
#include "relay/approval.h"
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

std::string B64(std::string_view s) { return common::Base64Encode(s); }
std::string DigestB64(std::string_view pdf) { return B64(common::Digest(common::Hash::SHA256, pdf)); }

// A document of n bytes that differs by its tag.
std::string Document(size_t n, const std::string& tag) {
  std::string pdf = "%PDF-1.7\n% " + tag + "\n";
  pdf.resize(n, 'x');
  return pdf;
}

json Payload(const std::string& pdf) {
  return {{"pdf_b64", B64(pdf)}, {"doc_name", "Factura.pdf"}, {"page", 1}, {"llx", 10.0},
          {"lly", 10.0},         {"scale", 1.0},              {"reason", "Aprob"}};
}

// The test signer, held at the door of HashToSign until opened.
class GatedSigner : public Signer {
 public:
  common::Result<std::string> HashToSign(std::string_view pdf, const SignPayload& p) override {
    ++entered;
    open.Wait();
    return inner_.HashToSign(pdf, p);
  }
  common::Result<std::string> Sign(std::string_view pdf, const SignPayload& p, std::string_view approved) override {
    return inner_.Sign(pdf, p, approved);
  }
  common::OneShot open;
  std::atomic<int> entered{0};

 private:
  SoftwareTestSigner inner_;
};

// An ANAF service that never answers: every query waits until stopped.
class SilentAnaf : public AnafClient {
 public:
  common::Result<std::string> ListaMesaje(int64_t, const common::OneShot& stop) override { return Wait(stop); }
  common::Result<AnafDocument> Descarcare(const std::string&, const common::OneShot& stop) override {
    auto r = Wait(stop);
    if (!r) return common::Fail(r.error());
    return AnafDocument{};
  }
  std::atomic<int> started{0};

 private:
  common::Result<std::string> Wait(const common::OneShot& stop) {
    ++started;
    // A bound of its own, so that a handler that is never stopped shows as
    // a slow stop rather than a hung test.
    stop.WaitFor(30s);
    return common::Fail("oprit");
  }
};

// What the process has mapped: the lines of /proc/self/maps and the virtual
// size in KiB.
struct Footprint {
  size_t mappings = 0;
  size_t vmKiB = 0;
};
Footprint Measure() {
  Footprint f;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) f.mappings++;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) f.vmKiB = std::stoul(line.substr(7));
  }
  return f;
}

class TunnelWorkTest : public HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    setenv("SSL_CERT_FILE", broker.caFile().c_str(), 1);
    cfg.BrokerURL = broker.URL();
    cfg.limits.handshake = 5s;
    cfg.limits.idle = 60s;
    cfg.limits.firstDelay = 20ms;
    cfg.Gate = NewApprovalGate();
    auto id = NewIdentity();
    ASSERT_TRUE(id);
    identity = *id;
    broker.Command({{"cmd", "register"}, {"pub", identity.PubB64()}});
    broker.Command({{"cmd", "set"}, {"p_pub", broker.phonePub()}, {"summarize", true}});
  }
  void TearDown() override {
    stop.Close();
    if (run.valid() && run.wait_for(30s) != std::future_status::ready) std::abort();
    unsetenv("SSL_CERT_FILE");
    HomeTest::TearDown();
  }

  void Start() {
    run = std::async(std::launch::async, [this] { return relay::Run(identity, stop, cfg); });
    ASSERT_TRUE(broker.Next("auth_ok"));
  }
  void SendMany(const std::vector<json>& frames) { broker.Command({{"cmd", "send_many"}, {"frames", frames}}); }
  json Approve(const std::string& id, const std::string& hashB64) {
    return broker.Command({{"cmd", "approve"}, {"req_id", id}, {"hash_b64", hashB64}})["approval"];
  }
  // The answers of type t to the ids, by id; an id answered twice or not at
  // all within the limit is a failure.
  std::map<std::string, json> Answers(const std::string& t, const std::set<std::string>& ids,
                                      std::chrono::milliseconds limit = 30s) {
    std::map<std::string, json> got;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (got.size() < ids.size()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto ev = broker.NextFrame(t, std::max(left, 1ms));
      if (!ev) break;
      const json& f = (*ev)["frame"];
      std::string id = f.value("id", "");
      EXPECT_TRUE(ids.contains(id)) << "an answer to nothing asked: " << id;
      EXPECT_FALSE(got.contains(id)) << id << " answered twice";
      got[id] = f;
    }
    EXPECT_EQ(got.size(), ids.size()) << "requests left without an answer";
    return got;
  }

  void UseContentStore() {
    auto store = NewContentStore(home.path() / "continut");
    ASSERT_TRUE(store) << store.error().text();
    cfg.Content = *store;
  }
  // Prepares every document (id to bytes) through the tunnel, then returns
  // the sign requests that name them by hash, each with its approval.
  std::vector<json> SignRequestsByHash(const std::map<std::string, std::string>& docs) {
    std::vector<json> signs;
    for (const auto& [id, pdf] : docs) {
      std::string prep = "prep-" + id;
      SendMany({{{"t", "prepare-request"}, {"id", prep}, {"payload", Payload(pdf)}}});
      auto answer = Answers("prepare-result", {prep});
      json byHash = Payload("");
      byHash.erase("pdf_b64");
      byHash["content_sha256"] = answer[prep]["payload"].value("content_sha256", "");
      EXPECT_EQ(byHash["content_sha256"], SHA256Hex(pdf)) << answer[prep];
      signs.push_back({{"t", "sign-request"}, {"id", id}, {"payload", byHash}, {"approval", Approve(id, DigestB64(pdf))}});
    }
    return signs;
  }

  RelayBroker broker;
  Config cfg;
  Identity identity;
  common::OneShot stop;
  std::future<common::Status> run;
};

TEST_F(TunnelWorkTest, ThousandsOfRequestsLeaveTheProcessFootprintFlat) {
  cfg.Signer = std::make_shared<SoftwareTestSigner>();
  Start();
  const std::string pdf = Document(2000, "mic");
  int next = 0;
  auto batch = [&](int n) {
    std::vector<json> frames;
    std::set<std::string> ids;
    for (int i = 0; i < n; i++) {
      std::string id = "p-" + std::to_string(next++);
      frames.push_back({{"t", "prepare-request"}, {"id", id}, {"payload", Payload(pdf)}});
      ids.insert(id);
    }
    SendMany(frames);
    for (const auto& [id, f] : Answers("prepare-result", ids)) {
      EXPECT_EQ(f["payload"].value("hash_b64", ""), DigestB64(pdf)) << f;
    }
  };
  batch(100);
  const Footprint before = Measure();
  for (int i = 0; i < 38; i++) batch(50);
  const Footprint after = Measure();
  // A thread kept for each finished request would add two mappings and its
  // whole stack reservation (8 MiB) per request.
  EXPECT_LT(after.mappings, before.mappings + 64) << before.mappings << " -> " << after.mappings;
  EXPECT_LT(after.vmKiB, before.vmKiB + 64 * 1024) << before.vmKiB << " KiB -> " << after.vmKiB << " KiB";
}

TEST_F(TunnelWorkTest, WorkBeyondTheBudgetIsAnsweredAtOnce) {
  auto signer = std::make_shared<GatedSigner>();
  cfg.Signer = signer;
  // Whatever fails, the tunnel's workers are let go before the stop.
  common::ScopeGuard release([&] { signer->open.Close(); });
  // Room for three of these requests at a time.
  const std::string pdf = Document(150'000, "mare");
  const uint64_t each = B64(pdf).size() + kRequestOverhead;
  cfg.limits.workBudget = 3 * each + each / 2;
  Start();
  std::vector<json> frames;
  std::set<std::string> ids;
  for (int i = 0; i < 8; i++) {
    std::string id = "p-" + std::to_string(i);
    frames.push_back({{"t", "prepare-request"}, {"id", id}, {"payload", Payload(pdf)}});
    ids.insert(id);
  }
  SendMany(frames);
  // While the admitted ones wait for the signer, the rest are refused.
  std::set<std::string> refused;
  for (int i = 0; i < 5; i++) {
    auto ev = broker.NextFrame("prepare-result", 10s);
    ASSERT_TRUE(ev) << "a request beyond the budget was not answered at once";
    EXPECT_EQ((*ev)["frame"].value("msg", ""), kAgentBusy) << (*ev)["frame"];
    refused.insert((*ev)["frame"].value("id", ""));
  }
  for (const auto& id : refused) ids.erase(id);
  signer->open.Close();
  for (const auto& [id, f] : Answers("prepare-result", ids)) {
    EXPECT_EQ(f["payload"].value("hash_b64", ""), DigestB64(pdf)) << f;
  }
  EXPECT_EQ(signer->entered, 3);

  // Once the work is done, the budget takes requests again.
  std::string id = "p-after";
  SendMany({{{"t", "prepare-request"}, {"id", id}, {"payload", Payload(pdf)}}});
  auto late = Answers("prepare-result", {id});
  EXPECT_TRUE(late[id].contains("payload")) << late[id];
}

TEST_F(TunnelWorkTest, EveryAnswerArrivesWhileTheBrokerStopsReading) {
  cfg.Signer = std::make_shared<SoftwareTestSigner>();
  UseContentStore();
  Start();
  // The documents reach the agent first; the sign requests then name them
  // by hash, so that all the answers are made at once, each big enough that
  // together they fill the socket buffers many times over.
  std::map<std::string, std::string> docs;
  for (int i = 0; i < 100; i++) docs["s-" + std::to_string(i)] = Document(200'000, std::to_string(i));
  const auto frames = SignRequestsByHash(docs);
  broker.Command({{"cmd", "pause_reading"}, {"seconds", 5}});
  SendMany(frames);
  std::set<std::string> ids;
  for (const auto& [id, pdf] : docs) ids.insert(id);
  for (const auto& [id, f] : Answers("sign-result", ids, 60s)) {
    ASSERT_TRUE(f.contains("payload")) << f;
    EXPECT_EQ(f["payload"]["signed_pdf_b64"]["sha256"], SHA256Hex(B64(docs[id] + "|QES-SIGNED-TEST"))) << id;
  }
}

TEST_F(TunnelWorkTest, TwoLargeResultsReachASlowBroker) {
  cfg.Signer = std::make_shared<SoftwareTestSigner>();
  UseContentStore();
  // Each answer has the write limit from when its own writing starts (about
  // 8 s each here), not from when it was queued behind the other (about 14
  // s for the second). Below the protocol's 15 s, so that the kernel's
  // buffers (some 4 MB on the agent's side) cannot hide the difference.
  cfg.limits.write = 12s;
  cfg.limits.idle = 120s;
  Start();
  std::map<std::string, std::string> docs;
  // 16 MiB of base64 in each answer.
  for (int i = 0; i < 2; i++) docs["big-" + std::to_string(i)] = Document(12u << 20, std::to_string(i));
  const auto frames = SignRequestsByHash(docs);
  broker.Command({{"cmd", "set"}, {"read_rate", 2 << 20}});
  SendMany(frames);
  std::set<std::string> ids;
  for (const auto& [id, pdf] : docs) ids.insert(id);
  for (const auto& [id, f] : Answers("sign-result", ids, 90s)) {
    ASSERT_TRUE(f.contains("payload")) << f;
    EXPECT_EQ(f["payload"]["signed_pdf_b64"]["sha256"], SHA256Hex(B64(docs[id] + "|QES-SIGNED-TEST"))) << id;
  }
  EXPECT_EQ(broker.Count("closed"), 0) << "the tunnel was torn down";
}

TEST_F(TunnelWorkTest, AStopEndsWaitingWorkAtOnce) {
  auto anaf = std::make_shared<SilentAnaf>();
  cfg.Anaf = anaf;
  auto signer = std::make_shared<GatedSigner>();
  cfg.Signer = signer;
  // Whatever fails, the tunnel's workers are let go before the stop.
  common::ScopeGuard release([&] { signer->open.Close(); });
  Start();
  std::vector<json> frames;
  for (int i = 0; i < 3; i++) {
    frames.push_back({{"t", "anaf-request"}, {"id", "a-" + std::to_string(i)}, {"payload", {{"cmd", "lista"}}}});
  }
  for (int i = 0; i < 3; i++) {
    frames.push_back({{"t", "prepare-request"}, {"id", "p-" + std::to_string(i)}, {"payload", Payload(Document(100, "x"))}});
  }
  SendMany(frames);
  for (int i = 0; i < 500 && (anaf->started < 1 || signer->entered < 1); i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(anaf->started, 1) << "ANAF queries run one at a time";
  ASSERT_GE(signer->entered, 1);

  // The signer is not interrupted (a token signature cannot be); released
  // once the stop has closed the tunnel, it must not let the waiting
  // preparation in.
  stop.Close();
  ASSERT_TRUE(broker.Next("closed"));
  signer->open.Close();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready) << "the stop waited for queued work";
  EXPECT_TRUE(run.get());
  EXPECT_EQ(anaf->started, 1) << "a query started after the stop";
  EXPECT_LE(signer->entered, 2) << "preparations started after the stop";
}

}  // namespace
}  // namespace relay::testing
