// The tray agent without its front end: the supervisor, the live client and
// the local API, started and stopped together. The Qt front end (main.cc)
// only builds it, hands it the tray view, and forwards the menu's clicks:
//
//   auto app = std::make_unique<tray::App>(tray::RealDeps());
//   app->Start(view);                 // once the tray icon exists
//   Unlock/Lock/Restart/About/OpenPortal on the menu's clicks
//   app->Quit();                      // on "Ieșire", before the event loop ends
//
// The menu's actions return at once: each runs on a thread of its own, so a
// dialog never blocks the caller.
#pragma once

#include <memory>
#include <thread>

#include "agent/live_client.h"
#include "cmd/chipkey-tray/deps.h"
#include "cmd/chipkey-tray/local_api.h"
#include "cmd/chipkey-tray/supervisor.h"
#include "cmd/chipkey-tray/tray_view.h"
#include "cmd/chipkey-tray/web_pin_guard.h"
#include "common/sync.h"

namespace tray {

class App {
 public:
  explicit App(Deps deps);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Draws on view and starts the supervisor's loop and the local API, each
  // on a thread of its own. Once only.
  void Start(std::shared_ptr<TrayView> view);

  void Unlock();      // "Deblochează token..."
  void Lock();        // "Blochează"
  void Restart();     // "Repornește agentul" (whatever its title)
  void About();       // "Despre"
  void OpenPortal();  // "Deschide Tindral"

  // Stops the loop and the API: the session is cleared and closed, the
  // listener closed. Waits at most Timing::quitWait for each; true when both
  // ended in time. The process may end right after.
  bool Quit();

  supervisor& sup() { return *sup_; }
  LocalAPI& api() { return *api_; }
  const std::shared_ptr<agent::LiveClient>& liveClient() const { return liveClient_; }

 private:
  const Deps deps_;
  std::shared_ptr<WebPINGuard> guard_;
  std::shared_ptr<supervisor> sup_;
  std::shared_ptr<LocalAPI> api_;
  std::shared_ptr<agent::LiveClient> liveClient_;
  std::shared_ptr<common::OneShot> apiDone_ = std::make_shared<common::OneShot>();
  std::thread loop_, serve_;
};

}  // namespace tray
