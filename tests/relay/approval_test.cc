// The approval gate on its own, with approvals made by the Python phone:
// the age limits to the second, ages that would overflow, the approver key
// forms, and interactive requests that share an id.
#include <thread>

#include "common/crypto.h"
#include "common/text.h"
#include "relay/approval.h"
#include "relay/handlers.h"
#include "relay/test_signer.h"
#include "relay/tunnel.h"
#include "relay_broker/broker_process.h"

#include <gtest/gtest.h>

namespace relay::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::system_clock;

// This is the raw SHA-256 digest; Approve base64-encodes it before asking the phone to sign.
const std::string kDigest = common::Digest(common::Hash::SHA256, "document");

class ApprovalGateTest : public ::testing::Test {
 protected:
  // Has the phone sign an approval for this id, digest and timestamp, and returns its request id,
  // approval time and signature.
  ApprovalResponse Approve(const std::string& id, int64_t ts, const std::string& digest = kDigest) {
    json opts;
    opts["cmd"] = "approve";
    opts["req_id"] = id;
    opts["hash_b64"] = common::Base64Encode(digest);
    opts["ts"] = ts;
    json a = phone.Command(opts)["approval"];
    return {a["req_id"], a["ts_approv"], a["sig"]};
  }
  static std::string Text(const common::Status& st) { return st ? "" : st.error().text(); }

  testsupport::RelayBroker phone{{.tls = false}};
  // A fixed clock: every age below is exact.
  const Clock::time_point now = Clock::time_point(std::chrono::seconds(1'800'000'000));
  const int64_t nowSec = 1'800'000'000;
};

TEST_F(ApprovalGateTest, AgeLimitsToTheSecond) {
  auto gate = NewApprovalGate();
  ASSERT_TRUE(gate->SetApprover(phone.phonePub()));
  const int64_t h72 = 72 * 3600;
  const std::string expired = "aprobare expirată sau din viitor";
  struct Case {
    int64_t ts;
    std::string error;
  } cases[] = {
      {nowSec - h72, ""},  {nowSec - h72 - 1, expired}, {nowSec + 30, ""}, {nowSec + 31, expired},
      {nowSec, ""},        {INT64_MIN, expired},        {INT64_MAX, expired}, {-1, expired},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ts);
    std::string id = "age-" + std::to_string(++n);
    EXPECT_EQ(Text(gate->Verify(id, kDigest, now, Approve(id, c.ts))), c.error);
  }
  // A gate made with a shorter limit.
  auto brief = NewApprovalGate(10s);
  ASSERT_TRUE(brief->SetApprover(phone.phonePub()));
  EXPECT_EQ(Text(brief->Verify("b-1", kDigest, now, Approve("b-1", nowSec - 10))), "");
  EXPECT_EQ(Text(brief->Verify("b-2", kDigest, now, Approve("b-2", nowSec - 11))), expired);
}

TEST_F(ApprovalGateTest, RefusalsInOrderAndUnmark) {
  auto gate = NewApprovalGate();
  auto a = Approve("r-1", nowSec);
  EXPECT_FALSE(gate->hasApprover());
  // With no approver set, the gate refuses before looking at the approval.
  EXPECT_EQ(Text(gate->Verify("r-1", kDigest, now, a)), "niciun aprobator înrolat (telefon)");
  ASSERT_TRUE(gate->SetApprover(phone.phonePub()));
  EXPECT_TRUE(gate->hasApprover());
  // An approval signed for r-1 does not fit request r-2, and the id check runs before the
  // signature check.
  EXPECT_EQ(Text(gate->Verify("r-2", kDigest, now, a)), "req_id nepotrivit");
  // The signature covers the digest, so a different document fails verification.
  EXPECT_EQ(Text(gate->Verify("r-1", "other digest", now, a)), "semnătura aprobării nu se verifică");
  EXPECT_EQ(Text(gate->Verify("r-1", kDigest, now, a)), "");
  // A successful verification marks the id as used, so the same approval is refused the second
  // time.
  EXPECT_EQ(Text(gate->Verify("r-1", kDigest, now, a)), "aprobare deja folosită (replay)");
  // Replay is checked before the age.
  EXPECT_EQ(Text(gate->Verify("r-1", kDigest, now + 1000h, a)), "aprobare deja folosită (replay)");
  // Unmark frees the id, so the same approval verifies again.
  gate->Unmark("r-1");
  EXPECT_EQ(Text(gate->Verify("r-1", kDigest, now, a)), "");
  // A failed check does not use the id up.
  auto b = Approve("r-3", nowSec);
  // The age check fails here without marking the id, which is why the next call with a current
  // time succeeds.
  EXPECT_EQ(Text(gate->Verify("r-3", kDigest, now + 100h, b)), "aprobare expirată sau din viitor");
  EXPECT_EQ(Text(gate->Verify("r-3", kDigest, now, b)), "");
}

TEST_F(ApprovalGateTest, ApproverKeyForms) {
  auto gate = NewApprovalGate();
  ASSERT_TRUE(gate->SetApprover(phone.phonePub()));
  std::string point;
  // SetApprover accepts only a 65-byte uncompressed P-256 point; the cases below alter this
  // encoding.
  ASSERT_TRUE(common::Base64Decode(phone.phonePub(), point));
  ASSERT_EQ(point.size(), 65u);
  std::string offCurve = point;
  // Flipping a bit in the last byte of the y coordinate moves the point off the curve.
  offCurve[64] ^= 1;
  std::string hybrid = point;
  hybrid[0] = 0x06;
  const std::string x963 = "cheie aprobator invalidă (P-256 X9.63 așteptat)";
  struct Case {
    std::string name, key, error;
  } cases[] = {
      {"not base64", "not base64!", "cheie aprobator invalidă"},
      {"compressed", phone.phonePubCompressed(), x963},
      {"off the curve", common::Base64Encode(offCurve), x963},
      {"hybrid form", common::Base64Encode(hybrid), x963},
      {"64 bytes", common::Base64Encode(point.substr(1)), x963},
      {"empty", "", x963},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = gate->SetApprover(c.key);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
  }
  // Every refused key left the first in place.
  EXPECT_EQ(Text(gate->Verify("k-1", kDigest, now, Approve("k-1", nowSec))), "");
}

TEST(ApprovalMessageTest, IdDigestThenDecimalTime) {
  // The message is the id bytes, then the digest bytes, then the decimal time, with no separators:
  // 5 + 2 + 10 = 17 bytes. The length is given explicitly because the digest contains a zero byte.
  EXPECT_EQ(approvalMessage("req-1", std::string("\x00\xff", 2), 1700000000), std::string("req-1\x00\xff" "1700000000", 17));
  EXPECT_EQ(approvalMessage("x", "", -42), "x-42");
  EXPECT_EQ(approvalMessage("", "d", 0), "d0");
}

// Two interactive requests under one id, driven without a tunnel.
TEST_F(ApprovalGateTest, InteractiveRequestsSharingAnId) {
  Config cfg;
  cfg.Signer = std::make_shared<SoftwareTestSigner>();
  cfg.Gate = NewApprovalGate();
  ASSERT_TRUE(cfg.Gate->SetApprover(phone.phonePub()));
  std::mutex mu;
  std::vector<Frame> written;
  // Handlers run on their own threads, so written frames are collected under the mutex.
  WriteFrameFunc write = [&](const Frame& f) {
    std::lock_guard lock(mu);
    written.push_back(f);
    return common::Ok();
  };
  auto count = [&](const std::string& t) {
    std::lock_guard lock(mu);
    return std::count_if(written.begin(), written.end(), [&](const Frame& f) { return f.t == t; });
  };
  auto waitFor = [&](const std::string& t, long n) {
    // Polls for up to 2000 × 5 ms = 10 seconds.
    for (int i = 0; i < 2000 && count(t) < n; ++i) std::this_thread::sleep_for(5ms);
    return count(t) >= n;
  };
  Approvals approvals;
  const common::OneShot stop;
  Frame req{.t = "sign-request", .id = "same", .payload = R"({"pdf_b64":"JVBERi0=","doc_name":"a.pdf"})"};
  // The handler asks the phone to approve this digest for the request's document, so the approval
  // below must be signed over it to verify.
  const std::string digest = common::Digest(common::Hash::SHA256, "%PDF-");

  // The first waits long; the second gives up early. Its cleanup must not
  // take the first one's queue with it.
  Config patient = cfg, hasty = cfg;
  patient.ApprovalWait = 20s;
  hasty.ApprovalWait = 50ms;
  std::thread first([&] { handleSignRequest(write, approvals, patient, req, stop); });
  // Waiting for the first handler's approval request means it is already waiting under "same"
  // before the second one starts.
  ASSERT_TRUE(waitFor("approval-request", 1));
  std::thread second([&] { handleSignRequest(write, approvals, hasty, req, stop); });
  second.join();
  ASSERT_TRUE(waitFor("sign-result", 1));
  {
    std::lock_guard lock(mu);
    // The second handler times out after 50 ms and reports the expiry, while the first keeps
    // waiting.
    EXPECT_EQ(written.back().msg, "aprobarea pe telefon a expirat");
  }
  // Uses the real clock because the handlers check the approval's age against the current time,
  // not the fixed now.
  ApprovalResponse a = Approve("same", Clock::to_time_t(Clock::now()), digest);
  // Route delivers the response to whatever is still waiting under "same"; only the first handler
  // is left.
  approvals.Route(Frame{.t = "approval-response", .id = "same", .payload = EncodeApprovalResponse(a)});
  first.join();
  ASSERT_EQ(count("sign-result"), 2);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(written.back().msg, "");
    EXPECT_NE(written.back().payload.find("signed_pdf_b64"), std::string::npos) << written.back().payload;
  }

  // Both waiting: both see the answer, the gate lets one sign.
  for (auto& c : {&patient, &hasty}) c->ApprovalWait = 20s;
  req.id = "twin";
  std::thread t1([&] { handleSignRequest(write, approvals, patient, req, stop); });
  std::thread t2([&] { handleSignRequest(write, approvals, hasty, req, stop); });
  // Four approval requests in total: the two from "same" plus one from each new handler.
  ASSERT_TRUE(waitFor("approval-request", 4));
  a = Approve("twin", Clock::to_time_t(Clock::now()), digest);
  approvals.Route(Frame{.t = "approval-response", .id = "twin", .payload = EncodeApprovalResponse(a)});
  t1.join();
  t2.join();
  std::lock_guard lock(mu);
  std::vector<std::string> msgs;
  for (const auto& f : written) {
    if (f.t == "sign-result" && f.id == "twin") msgs.push_back(f.msg);
  }
  std::sort(msgs.begin(), msgs.end());
  // Both handlers get the approval, but the gate marks the id after the first verification, so the
  // other is refused as a replay.
  EXPECT_EQ(msgs, (std::vector<std::string>{"", "aprobare respinsă: aprobare deja folosită (replay)"}));
}

}  // namespace
}  // namespace relay::testing
