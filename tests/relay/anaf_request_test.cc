// ANAF requests through the tunnel, answered by a scripted ANAF client
// behind the test broker: the two commands, the day-count rule, the texts
// of refused requests, and one query at a time.
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "common/text.h"
#include "relay/anaf_client.h"
#include "relay/anaf_request.h"
#include "relay/tunnel.h"
#include "relay_broker/broker_process.h"
#include "relay_fixture.h"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Records what it was asked; answers from a script.
class ScriptedAnaf : public AnafClient {
 public:
  // Day 13 fails on purpose, so the test can check that a client error's text is sent back
  // unchanged as the refusal message.
  common::Result<std::string> ListaMesaje(int64_t days, const common::OneShot&) override {
    Enter();
    calls.push_back("lista " + std::to_string(days));
    Leave();
    if (days == 13) return common::Fail("ANAF a răspuns 500: eroare internă");
    return std::string("{\"mesaje\":[]}");
  }
  common::Result<AnafDocument> Descarcare(const std::string& id, const common::OneShot&) override {
    Enter();
    calls.push_back("descarca " + id);
    Leave();
    return AnafDocument{std::string("PK\x03\x04zip", 7), "application/zip"};
  }

  // This is a plain vector that several handler threads could write to, so it stays consistent
  // only if handlers run one at a time, which maxInFlight checks.
  std::vector<std::string> calls;  // written under the handlers' one lock
  std::atomic<int> inFlight{0}, maxInFlight{0};

 private:
  // A call lasts long enough for a second handler, were it not held back,
  // to overlap it.
  void Enter() {
    // Raises maxInFlight to the current count only if it is larger. On failure
    // compare_exchange_weak reloads seen, so the loop ends once the store succeeds or another
    // thread has stored a value at least as large. For example, with seen at 1 and now at 2, it
    // stores 2.
    int now = ++inFlight;
    int seen = maxInFlight.load();
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(30ms);
  }
  void Leave() { --inFlight; }
};

class AnafRequestTest : public HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    // Makes the agent trust the test broker's CA, so the TLS connection to the broker verifies.
    setenv("SSL_CERT_FILE", broker.caFile().c_str(), 1);
    cfg.BrokerURL = broker.URL();
    cfg.AgentName = "Laptop contabilitate";
    cfg.Anaf = anaf;
    auto id = NewIdentity();
    ASSERT_TRUE(id);
    // The identity's public key is registered before Run starts, so that the agent's
    // authentication succeeds and the broker reports auth_ok.
    broker.Command({{"cmd", "register"}, {"pub", id->PubB64()}});
    run = std::async(std::launch::async, [this, id = *id] { return relay::Run(id, stop, cfg); });
    ASSERT_TRUE(broker.Next("auth_ok"));
  }
  void TearDown() override {
    stop.Close();
    // A future from std::async blocks in its destructor, so a Run that ignores stop would hang the
    // suite; aborting turns that into a visible failure.
    if (run.valid() && run.wait_for(20s) != std::future_status::ready) std::abort();
    unsetenv("SSL_CERT_FILE");
    HomeTest::TearDown();
  }

  // Sends the requests together and collects their answers by id.
  std::map<std::string, json> Ask(const std::vector<std::pair<std::string, json>>& requests) {
    // Sends every request before reading any answer, so the handlers could overlap unless the
    // agent serializes them. A null payload leaves the member out of the frame.
    for (const auto& [id, payload] : requests) {
      json frame = {{"t", "anaf-request"}, {"id", id}};
      if (!payload.is_null()) frame["payload"] = payload;
      broker.Command({{"cmd", "send"}, {"frame", frame}});
    }
    std::map<std::string, json> answers;
    // Answers may come back in any order, so they are keyed by id. The loop stops at the first
    // answer that never arrives.
    for (size_t i = 0; i < requests.size(); i++) {
      auto ev = broker.NextFrame("anaf-result");
      if (!ev) {
        ADD_FAILURE() << "no answer";
        break;
      }
      answers[(*ev)["frame"]["id"]] = (*ev)["frame"];
    }
    return answers;
  }

  static json Result(const std::string& id, const std::string& body, const std::string& type) {
    return {{"t", "anaf-result"}, {"id", id}, {"payload", {{"body_b64", common::Base64Encode(body)}, {"content_type", type}}}};
  }
  static json Refusal(const std::string& id, const std::string& msg) {
    return {{"t", "anaf-result"}, {"id", id}, {"msg", msg}};
  }

  testsupport::RelayBroker broker;
  std::shared_ptr<ScriptedAnaf> anaf = std::make_shared<ScriptedAnaf>();
  Config cfg;
  common::OneShot stop;
  std::future<common::Status> run;
};

TEST_F(AnafRequestTest, CommandsAndTheirAnswers) {
  auto answers = Ask({
      {"l-none", {{"cmd", "lista"}}},
      {"l-neg", {{"cmd", "lista"}, {"zile", -5}}},
      {"l-zero", {{"cmd", "lista"}, {"zile", 0}}},
      {"l-7", {{"cmd", "lista"}, {"zile", 7}}},
      {"l-err", {{"cmd", "lista"}, {"zile", 13}}},
      {"d-ok", {{"cmd", "descarca"}, {"id", "12&34"}}},
      {"d-noid", {{"cmd", "descarca"}}},
      {"caps", {{"cmd", "LISTA"}}},
      {"nocmd", json::object()},
      {"array", json::array({1})},
      {"text", "lista"},
      {"badzile", {{"cmd", "lista"}, {"zile", 1.5}}},
      {"nopayload", nullptr},
  });
  // l-none, l-neg and l-zero all reach the client as 60 days, so a missing, negative or zero day
  // count becomes 60, while 7 passes through unchanged.
  const std::string list = "{\"mesaje\":[]}";
  EXPECT_EQ(answers["l-none"], Result("l-none", list, "application/json"));
  EXPECT_EQ(answers["l-neg"], Result("l-neg", list, "application/json"));
  EXPECT_EQ(answers["l-zero"], Result("l-zero", list, "application/json"));
  EXPECT_EQ(answers["l-7"], Result("l-7", list, "application/json"));
  EXPECT_EQ(answers["l-err"], Refusal("l-err", "ANAF a răspuns 500: eroare internă"));
  EXPECT_EQ(answers["d-ok"], Result("d-ok", std::string("PK\x03\x04zip", 7), "application/zip"));
  EXPECT_EQ(answers["d-noid"], Refusal("d-noid", "id lipsă pentru descărcare"));
  // Command names are case-sensitive, and a missing cmd is reported as an unknown empty command.
  EXPECT_EQ(answers["caps"], Refusal("caps", "comandă ANAF necunoscută: LISTA"));
  EXPECT_EQ(answers["nocmd"], Refusal("nocmd", "comandă ANAF necunoscută: "));
  // Payloads of the wrong shape, a fractional zile or no payload at all are refused before the
  // client is called, so only six calls are recorded.
  for (const char* invalid : {"array", "text", "badzile", "nopayload"}) {
    EXPECT_EQ(answers[invalid], Refusal(invalid, "cerere ANAF invalidă")) << invalid;
  }

  // Sorted because the order in which the queued requests were served is not fixed.
  std::sort(anaf->calls.begin(), anaf->calls.end());
  EXPECT_EQ(anaf->calls, (std::vector<std::string>{"descarca 12&34", "lista 13", "lista 60", "lista 60", "lista 60",
                                                   "lista 7"}));
  // Every query waited for the one before it.
  EXPECT_EQ(anaf->maxInFlight.load(), 1);
}

TEST(AnafPayloadTest, MembersAndOmissions) {
  // Members with an empty or zero value are left out: Zile 0 and an empty ID give only cmd. An
  // empty BodyB64 is still written while an empty ContentType is not.
  EXPECT_EQ(EncodeAnafRequestPayload({.Cmd = "lista"}), R"({"cmd":"lista"})");
  EXPECT_EQ(EncodeAnafRequestPayload({.Cmd = "descarca", .Zile = 3, .ID = "9"}), R"({"cmd":"descarca","zile":3,"id":"9"})");
  EXPECT_EQ(EncodeAnafResultPayload({.BodyB64 = "AA=="}), R"({"body_b64":"AA=="})");
  EXPECT_EQ(EncodeAnafResultPayload({.BodyB64 = "", .ContentType = "application/zip"}),
            R"({"body_b64":"","content_type":"application/zip"})");
  // Unknown members are ignored, and a null id decodes as an empty string.
  auto p = DecodeAnafRequestPayload(R"({"cmd":"lista","zile":-5,"id":null,"extra":1})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Cmd, "lista");
  EXPECT_EQ(p->Zile, -5);
  EXPECT_EQ(p->ID, "");
  // Rejected inputs include wrong member types and a zile one past the int64 maximum.
  for (const char* bad : {"", "[]", R"({"cmd":1})", R"({"zile":"7"})", R"({"zile":9223372036854775808})", R"({"id":[]})"}) {
    EXPECT_FALSE(DecodeAnafRequestPayload(bad)) << bad;
  }
}

}  // namespace
}  // namespace relay::testing
