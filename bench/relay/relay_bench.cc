// Times remote two-phase signing through the tunnel: prepare-request to
// prepare-result, then sign-request (with the phone's approval) to
// sign-result, against the test broker on loopback, the agent's tunnel and
// its RealSigner on the token in this process. The phone's own time (making
// the approval) is left out.
//
//   chipkey-relay-bench MODULE PIN REPEATS IN.pdf
//
// MODULE is the token's PKCS#11 module (SOFTHSM2_CONF for SoftHSM2). Each
// repeat uses its own reason, so every one prepares and signs anew. Prints
// the median, minimum and maximum in milliseconds of the prepare leg, the
// sign leg and their sum.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/dirs.h"
#include "agent/real_signer_session.h"
#include "common/log.h"
#include "common/sync.h"
#include "common/text.h"
#include "relay/approval.h"
#include "relay/identity.h"
#include "relay/tunnel.h"
#include "relay_broker/broker_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

int Fail(const std::string& msg) {
  std::fprintf(stderr, "chipkey-relay-bench: %s\n", msg.c_str());
  return 1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return fmt::format("median {:.1f} ms (min {:.1f}, max {:.1f})", v[v.size() / 2], v.front(), v.back());
}

// Sends a request frame and waits for its answer; the answer frame.
std::optional<json> Ask(testsupport::RelayBroker& broker, const std::string& type, const std::string& id,
                        const json& payload, const json& approval = nullptr) {
  json f = {{"t", type}, {"id", id}, {"payload", payload}};
  if (!approval.is_null()) f["approval"] = approval;
  broker.Command({{"cmd", "send"}, {"frame", f}});
  const std::string result = type == "prepare-request" ? "prepare-result" : "sign-result";
  auto ev = broker.Next(
      [&](const json& e) {
        return e.value("ev", "") == "recv" && e.contains("frame") && e["frame"].value("t", "") == result &&
               e["frame"].value("id", "") == id;
      },
      std::chrono::seconds(120));
  if (!ev) return std::nullopt;
  return (*ev)["frame"];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return Fail("usage: chipkey-relay-bench MODULE PIN REPEATS IN.pdf");
  const std::string module = argv[1], pin = argv[2];
  const int repeats = std::max(1, std::atoi(argv[3]));
  const std::string pdf = ReadFile(argv[4]);
  if (pdf.empty()) return Fail(std::string("cannot read ") + argv[4]);
  common::log::Discard();

  // A private home for the agent's files, removed at the end.
  char tmpl[] = "/tmp/chipkey-relay-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return Fail("mkdtemp failed");
  const std::filesystem::path home = tmpl;
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{home};
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("CHIPKEY_PKCS11_MODULES", module.c_str(), 1);

  testsupport::RelayBroker broker;
  setenv("SSL_CERT_FILE", broker.caFile().c_str(), 1);
  auto id = relay::NewIdentity();
  if (!id) return Fail(id.error().text());
  broker.Command({{"cmd", "register"}, {"pub", id->PubB64()}});
  broker.Command({{"cmd", "set"}, {"p_pub", broker.phonePub()}});

  auto rs = agent::BuildRealSignerSession(pin, -1, -1);
  if (!rs) return Fail("token: " + rs.error().text());
  relay::Config cfg;
  cfg.BrokerURL = broker.URL();
  cfg.Signer = rs->Signer;
  cfg.CertSHA256 = rs->Signer->CertFingerprint();
  cfg.Gate = relay::NewApprovalGate();
  auto store = agent::NewContentStore();
  if (!store) return Fail("store: " + store.error().text());
  cfg.Content = *store;

  common::OneShot stop;
  auto run = std::async(std::launch::async, [&] { return relay::Run(*id, stop, cfg); });
  struct StopRun {
    common::OneShot& stop;
    std::future<common::Status>& run;
    ~StopRun() {
      stop.Close();
      run.wait();
    }
  } stopRun{stop, run};
  if (!broker.Next("auth_ok")) return Fail("the tunnel did not come up");

  std::vector<double> prepare, sign, total;
  for (int i = 0; i <= repeats; i++) {
    const std::string reqID = fmt::format("bench-{}", i);
    const json payload = {{"pdf_b64", common::Base64Encode(pdf)}, {"doc_name", "bench.pdf"}, {"page", 1},
                          {"llx", 350.0}, {"lly", 50.0}, {"scale", 1.0}, {"reason", reqID}};
    const auto t0 = Clock::now();
    auto prepared = Ask(broker, "prepare-request", reqID, payload);
    const auto t1 = Clock::now();
    if (!prepared || !prepared->contains("payload")) return Fail("prepare: " + (prepared ? prepared->dump() : "no answer"));
    // The phone's part, not timed.
    json approval = broker.Command({{"cmd", "approve"}, {"req_id", reqID},
                                    {"hash_b64", (*prepared)["payload"].value("hash_b64", "")}})["approval"];
    const auto t2 = Clock::now();
    auto signedFrame = Ask(broker, "sign-request", reqID, payload, approval);
    const auto t3 = Clock::now();
    if (!signedFrame || !signedFrame->contains("payload")) return Fail("sign: " + (signedFrame ? signedFrame->dump() : "no answer"));
    if (i == 0) continue;  // the first round warms the caches up
    prepare.push_back(Ms(t1 - t0));
    sign.push_back(Ms(t3 - t2));
    total.push_back(Ms(t1 - t0) + Ms(t3 - t2));
  }
  fmt::print("input {} bytes, {} rounds\n", pdf.size(), repeats);
  fmt::print("prepare-request -> prepare-result: {}\n", Figures(prepare));
  fmt::print("sign-request -> sign-result:       {}\n", Figures(sign));
  fmt::print("remote total (phone excluded):     {}\n", Figures(total));
  return 0;
}
