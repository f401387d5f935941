#include "cmd/chipkey-tray/app.h"

#include <utility>

namespace tray {

namespace {

agent::StoredPINLoader PINLoader(std::function<common::Result<std::optional<common::SecretString>>()> load) {
  return [load = std::move(load)]() -> std::pair<std::string, bool> {
    auto pin = load();
    if (!pin || !pin->has_value()) return {"", false};
    return {std::string((*pin)->view()), true};
  };
}

}  // namespace

App::App(Deps deps) : deps_(std::move(deps)) {
  // The live client's unlock hook is the API wiring's webUnlock, which needs
  // the supervisor, which feeds the live client: the hook finds the wiring
  // through a pointer filled in last.
  auto holder = std::make_shared<std::weak_ptr<LocalAPI>>();
  auto supHolder = std::make_shared<std::weak_ptr<supervisor>>();
  // Pages refused from now on: the menu offers Unlock even over an open
  // session.
  guard_ = std::make_shared<WebPINGuard>(deps_.stores, [supHolder] {
    if (auto s = supHolder->lock()) s->refresh();
  });
  liveClient_ = agent::NewLiveClient(guard_->Guard(agent::ConstantTimePIN(PINLoader(deps_.stores.LoadPIN))),
                                     [holder, guard = guard_](const std::string& pin) -> common::Status {
                                       if (auto admitted = guard->Admit(); !admitted) return admitted;
                                       auto target = holder->lock();
                                       if (!target) return common::Fail("agentul se oprește");
                                       return target->webUnlock(pin);
                                     });
  sup_ = std::make_shared<supervisor>(deps_, liveClient_);
  api_ = std::make_shared<LocalAPI>(deps_, *sup_);
  api_->attach(liveClient_);
  *holder = api_;
  *supHolder = sup_;
}

App::~App() {
  if (loop_.joinable()) loop_.detach();
  if (serve_.joinable()) serve_.detach();
}

void App::Start(std::shared_ptr<TrayView> view) {
  sup_->setView(std::move(view));
  loop_ = std::thread([sup = sup_] { sup->run(); });
  serve_ = std::thread([api = api_, sup = sup_, done = apiDone_] {
    api->serveLocalAPI();
    done->Close();
  });
}

void App::Unlock() {
  std::thread([sup = sup_] { sup->unlock(); }).detach();
}

void App::Lock() {
  std::thread([sup = sup_] { sup->lockNow(); }).detach();
}

void App::Restart() {
  std::thread([sup = sup_] { sup->restart(); }).detach();
}

void App::About() {
  std::thread([sup = sup_] { sup->openAbout(); }).detach();
}

void App::OpenPortal() {
  if (deps_.OpenBrowser) deps_.OpenBrowser(deps_.stores.PortalSigningURL());
}

bool App::Quit() {
  api_->Stop();
  const bool loopEnded = sup_->Quit();
  const bool apiEnded = !serve_.joinable() || apiDone_->WaitFor(deps_.timing.quitWait);
  // A thread that has not ended keeps what it uses alive by itself.
  if (loopEnded && loop_.joinable()) loop_.join();
  if (apiEnded && serve_.joinable()) serve_.join();
  return loopEnded && apiEnded;
}

}  // namespace tray
