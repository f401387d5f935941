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

namespace relay {
using common::Errorf;
using common::Fail;
using namespace std::chrono_literals;

const common::Error ErrRestartRequested = common::Error::New("repornire cerută de la distanță");

namespace {

// What lives exactly as long as one ready tunnel: its handler threads and
// the queues through which approval-response frames reach their waiters.
class Serving {
 public:
  ~Serving() { Finish(); }

  void Start(std::function<void()> fn) {
    std::lock_guard lock(threadsMu_);
    threads_.emplace_back([fn = std::move(fn)] { fn(); });
  }

  Approvals& approvals() { return approvals_; }

  // Wakes every waiter and joins every handler. The connection must be
  // closed first, so that no handler stays blocked in a write.
  void Finish() {
    approvals_.Close();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(threadsMu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  std::mutex threadsMu_;  // guards threads_
  std::vector<std::thread> threads_;
  Approvals approvals_;
};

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

}  // namespace

common::Status runOnce(const Identity& id, const common::OneShot& stop, const Config& cfg) {
  auto dialed = Connection::Dial(cfg.dialer(), cfg.BrokerURL);
  if (!dialed) return Fail(dialed.error());
  std::shared_ptr<Connection> conn = std::move(*dialed);
  const Limits limits = cfg.limits;

  // The watcher closes the connection when stop is raised, whatever phase
  // the tunnel is in; it ends with the connection.
  common::OneShot done;
  std::thread watcher([&] {
    while (!done.IsClosed()) {
      if (stop.WaitFor(50ms)) {
        conn->Close();
        return;
      }
    }
  });
  Serving serving;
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
      common::log::Printf("[relay] frame dropped: {}", f.error());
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
      if (t == "sign-request" && f->approval.empty()) {
        serving.Start([writeFrame, &approvals = serving.approvals(), cfg, req = std::move(*f)] {
          handleSignRequest(writeFrame, approvals, cfg, req);
        });
        continue;
      }
      void (*handler)(const WriteFrameFunc&, Config, Frame) = t == "prepare-request" ? handlePrepareRequest
                                                              : t == "anaf-request"  ? handleAnafRequest
                                                                                     : handleSignWithApproval;
      serving.Start([handler, writeFrame, cfg, req = std::move(*f)] { handler(writeFrame, cfg, req); });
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
