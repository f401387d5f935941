#include "relay/tunnel.h"

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "relay/approval.h"
#include "relay/connection.h"
#include "relay/work_pool.h"

namespace relay {
using common::Errorf;
using common::Fail;
using namespace std::chrono_literals;

const common::Error ErrRestartRequested = common::Error::New("repornire cerută de la distanță");

namespace {

// Workers per kind of request. Signing is serialised by the signer, so two
// workers let one request decode while another signs. An interactive
// request holds its worker while the phone decides, so those get workers
// of their own and cannot starve the two-phase flow. ANAF queries run one
// at a time anyway.
constexpr size_t kSigningWorkers = 2;
constexpr size_t kInteractiveWorkers = 2;
constexpr size_t kAnafWorkers = 1;

// What lives exactly as long as one ready tunnel: its stop, its workers and
// the queues through which approval-response frames reach their waiters.
class Serving {
 public:
  explicit Serving(uint64_t budgetBytes)
      : budget_(budgetBytes),
        signing_(kSigningWorkers, budget_),
        interactive_(kInteractiveWorkers, budget_),
        anaf_(kAnafWorkers, budget_) {}
  ~Serving() { Finish(); }

  WorkPool& signing() { return signing_; }
  WorkPool& interactive() { return interactive_; }
  WorkPool& anaf() { return anaf_; }
  Approvals& approvals() { return approvals_; }
  const common::OneShot& stop() const { return stop_; }
  void RaiseStop() { stop_.Close(); }

  // Raises the stop, wakes every waiter and joins every worker. The
  // connection must be closed first, so that no handler stays blocked in a
  // write.
  void Finish() {
    stop_.Close();
    approvals_.Close();
    signing_.Close();
    interactive_.Close();
    anaf_.Close();
  }

 private:
  common::OneShot stop_;
  Approvals approvals_;
  ByteBudget budget_;
  WorkPool signing_, interactive_, anaf_;
};

// A parser's message may quote the offending input, which the broker chose
// and which may be as large as a message.
constexpr size_t kLoggedErrorBytes = 200;

// At most n bytes of text, not cutting a UTF-8 sequence in two.
std::string Clip(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end--;
  return std::string(text.substr(0, end)) + "…";
}

// A key the gate refuses leaves its approver as it was.
void GiveApprover(const Config& cfg, const std::string& pPub) {
  if (!cfg.Gate || pPub.empty()) return;
  if (auto st = cfg.Gate->SetApprover(pPub); !st) {
    common::log::Printf("[relay] approver key refused, keeping the previous one: {}", st.error());
  }
}

common::Status ExpectType(const common::Result<std::string>& msg, common::Result<Frame>& out) {
  if (!msg) return Fail(msg.error());
  out = DecodeFrame(*msg);
  if (!out) return Fail(Errorf("cadru invalid: {}", out.error()));
  return common::Ok();
}

// Hands a request to its pool, or answers at once that the agent is busy:
// a request is never left without an answer while the tunnel lasts.
void Submit(Serving& serving, const WriteFrameFunc& writeFrame, const Config& cfg, Frame req, size_t messageBytes) {
  const uint64_t bytes = messageBytes + kRequestOverhead;
  const std::string result = req.t == "prepare-request" ? "prepare-result"
                             : req.t == "anaf-request"  ? "anaf-result"
                                                        : "sign-result";
  const std::string id = req.id;
  bool taken = false;
  const common::OneShot& stop = serving.stop();
  if (req.t == "anaf-request") {
    taken = serving.anaf().TrySubmit(
        bytes, [writeFrame, cfg, &stop, req = std::move(req)] { handleAnafRequest(writeFrame, cfg, req, stop); });
  } else if (req.t == "prepare-request") {
    taken = serving.signing().TrySubmit(
        bytes, [writeFrame, cfg, &stop, req = std::move(req)] { handlePrepareRequest(writeFrame, cfg, req, stop); });
  } else if (!req.approval.empty()) {
    taken = serving.signing().TrySubmit(
        bytes, [writeFrame, cfg, &stop, req = std::move(req)] { handleSignWithApproval(writeFrame, cfg, req, stop); });
  } else {
    taken = serving.interactive().TrySubmit(
        bytes, [writeFrame, cfg, &stop, &approvals = serving.approvals(), req = std::move(req)] {
          handleSignRequest(writeFrame, approvals, cfg, req, stop);
        });
  }
  if (taken) return;
  common::log::Printf("[relay] {} {} refused: the work budget is full", result, common::Quote(id));
  (void)writeFrame(Frame{.t = result, .id = id, .msg = std::string(kAgentBusy)});
}

}  // namespace

common::Status runOnce(const Identity& id, const common::OneShot& stop, const Config& cfg) {
  auto dialed = Connection::Dial(cfg.dialer(), cfg.BrokerURL);
  if (!dialed) return Fail(dialed.error());
  std::shared_ptr<Connection> conn = std::move(*dialed);
  const Limits limits = cfg.limits;

  // The watcher raises the tunnel's own stop (so no waiting request starts
  // its work) and closes the connection when stop is raised, whatever phase
  // the tunnel is in; it ends with the connection.
  Serving serving(limits.workBudget);
  common::OneShot done;
  std::thread watcher([&] {
    while (!done.IsClosed()) {
      if (stop.WaitFor(50ms)) {
        serving.RaiseStop();
        conn->Close();
        return;
      }
    }
  });
  common::ScopeGuard end([&] {
    conn->Close();
    serving.Finish();
    done.Close();
    watcher.join();
  });

  Frame hello;
  hello.t = "hello";
  hello.agent_id = id.AgentID();
  hello.cert_sha256 = cfg.CertSHA256;
  if (auto st = conn->Write(EncodeFrame(hello), limits.handshake); !st) return st;

  // One deadline covers both answers of the handshake.
  conn->SetReadDeadline(limits.handshake);
  common::Result<Frame> frame = Fail("no frame");
  if (auto st = ExpectType(conn->Read(), frame); !st) return st;
  if (frame->t != "challenge") return Fail(Errorf("răspuns neașteptat: {} {}", frame->t, frame->msg));
  auto sig = id.SignNonceB64(frame->nonce);
  if (!sig) return Fail(sig.error());
  Frame auth;
  auth.t = "auth";
  auth.sig = *sig;
  if (auto st = conn->Write(EncodeFrame(auth), limits.handshake); !st) return st;
  if (auto st = ExpectType(conn->Read(), frame); !st) return st;
  if (frame->t != "ready") return Fail(Errorf("autentificare eșuată: {}", frame->msg));
  GiveApprover(cfg, frame->p_pub);

  common::log::Printf("[relay] tunel activ (agent={}) către {}", id.AgentID(), cfg.BrokerURL);
  if (cfg.OnStatus) cfg.OnStatus(true);
  common::ScopeGuard down([&] {
    if (cfg.OnStatus) cfg.OnStatus(false);
  });

  WriteFrameFunc writeFrame = [conn, limit = limits.write](const Frame& f) {
    return conn->Write(EncodeFrame(f), limit);
  };
  conn->ExtendOnPing(limits.idle);
  conn->SetReadDeadline(limits.idle);

  for (;;) {
    auto msg = conn->Read();
    if (!msg) return Fail(msg.error());
    conn->SetReadDeadline(limits.idle);
    auto f = DecodeFrame(*msg);
    if (!f) {
      common::log::Printf("[relay] frame dropped: {}", Clip(f.error().text(), kLoggedErrorBytes));
      continue;
    }
    const std::string& t = f->t;
    if (t == "ping") {
      (void)writeFrame(Frame{.t = "pong", .id = f->id});
    } else if (t == "restart") {
      (void)writeFrame(Frame{.t = "restart-ack", .id = f->id});
      return Fail(ErrRestartRequested);
    } else if (t == "prepare-request" || t == "sign-request" || t == "anaf-request") {
      if (f->id.empty()) {
        // Nobody could match an answer to it.
        common::log::Printf("[relay] {} without an id dropped", t);
        continue;
      }
      Submit(serving, writeFrame, cfg, std::move(*f), msg->size());
    } else if (t == "approval-response") {
      serving.approvals().Route(*f);
    } else if (t == "approver-update") {
      GiveApprover(cfg, f->p_pub);
    }
    // Other types are ignored.
  }
}

common::Status Run(const Identity& id, const common::OneShot& stop, Config cfg) {
  auto delay = cfg.limits.firstDelay;
  for (;;) {
    auto st = runOnce(id, stop, cfg);
    if (stop.IsClosed()) return common::Ok();
    if (!st && common::Is(st.error(), ErrRestartRequested)) {
      common::log::Line("[relay] repornire cerută de la distanță");
      return Fail(ErrRestartRequested);
    }
    common::log::Printf("[relay] tunel închis: {} (reconectare în {})", st ? std::string("?") : st.error().text(),
                        common::FormatDuration(delay));
    if (stop.WaitFor(delay)) return common::Ok();
    if (delay < cfg.limits.doubleBelow) delay *= 2;
  }
}

}  // namespace relay
