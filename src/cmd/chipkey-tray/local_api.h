// The local HTTP API of the tray agent, wired to the supervisor's session.
// The API never opens the token here: its token client is the live client,
// which lends it the supervisor's session; a PIN typed into a page is
// compared with the stored PIN while a session is open, and otherwise handed
// to webUnlock, which stores it for the supervisor to open the session with.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/live_client.h"
#include "cmd/chipkey-tray/deps.h"
#include "cmd/chipkey-tray/supervisor.h"
#include "common/error.h"
#include "web/handler.h"

namespace tray {

inline constexpr const char* kDefaultListenAddr = "127.0.0.1:5184";

// Where the tray's API listens: $CHIPKEY_ADDR when it names a loopback
// address ("127.0.0.1:9000", "localhost:9000", "[::1]:9000"; a bare port
// means 127.0.0.1), else 127.0.0.1:5184. The API takes PINs and signing
// requests from whoever reaches it, so an address that is not loopback is
// refused (with a log line) rather than served.
std::string ListenAddress(std::string_view env);

class LocalAPI {
 public:
  // sup must outlive this object; the live client is attached afterwards
  // (it is created with webUnlock as its unlock hook).
  LocalAPI(Deps deps, SupervisorPort& sup);
  LocalAPI(const LocalAPI&) = delete;
  LocalAPI& operator=(const LocalAPI&) = delete;

  void attach(std::shared_ptr<agent::LiveClient> liveClient);

  // The live client's unlock hook: a PIN typed into a page while no session
  // is open. It stores the PIN only when none is stored and the agent waits
  // for one (locked or not paired, and the last stored PIN was not
  // rejected); then it wakes the supervisor and waits until the session is
  // open or the attempt has clearly failed. Otherwise it answers at once
  // with what keeps the agent from opening a session, leaving the stored
  // PIN alone.
  common::Status webUnlock(const std::string& pin);

  // The API's approver: shows the confirmation dialog on a thread of its
  // own with the session's certificate name and waits for the answer. A
  // dialog that cannot be shown counts as refused.
  bool confirmSigning(const web::ApprovalRequest& request);

  // The API's enroller: asks the user, then pairs the agent with code and
  // remembers origin as the portal. A new pairing of an agent already
  // paired ends the running tunnel first, so the agent never keeps serving
  // the old identity; otherwise the supervisor is only woken.
  common::Status confirmEnrollment(const std::string& code, const std::string& origin);

  // Serves the API on ListenAddress($CHIPKEY_ADDR) until Stop: a listener
  // that cannot be bound is tried again after Timing::listenRetry, serving
  // that ends starts over after Timing::serveRestart.
  void serveLocalAPI();
  // Ends serveLocalAPI (and any webUnlock still waiting) soon; safe from any
  // thread and more than once.
  void Stop();
  // The port being served, 0 while none is.
  int Port();

 private:
  // The answer to a web unlock that must not store the PIN.
  common::Error refusal(tray::state st, bool pinRejected);
  // Waits until d has passed or Stop; true when stopped.
  bool sleepOrStop(std::chrono::milliseconds d);

  const Deps deps_;
  SupervisorPort& sup_;
  std::weak_ptr<agent::LiveClient> liveClient_;

  std::mutex mu_;  // guards stopped_, listener_, port_
  std::condition_variable stopCv_;
  bool stopped_ = false;
  web::Listener* listener_ = nullptr;
  int port_ = 0;
};

}  // namespace tray
