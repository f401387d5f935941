#include "cmd/chipkey-tray/entry.h"

#include <QApplication>
#include <QSystemTrayIcon>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/chipkey-tray/app.h"
#include "cmd/chipkey-tray/diagnostics.h"
#include "cmd/chipkey-tray/presentation.h"
#include "cmd/chipkey-tray/qt_tray.h"
#include "cmd/chipkey-tray/real_deps.h"
#include "cmd/chipkey-tray/timing.h"
#include "common/build_config.h"
#include "common/log.h"
#include "gui/dialogs.h"
#include "platform/platform.h"
#include "relay/stores.h"

namespace tray {

Invocation ParseInvocation(std::span<const std::string> args) {
  for (const std::string& a : args) {
    for (std::string_view prefix : {"", "-", "/", "--"}) {
      if (a.size() < prefix.size() || std::string_view(a).substr(0, prefix.size()) != prefix) continue;
      std::string_view rest = std::string_view(a).substr(prefix.size());
      if (rest == "about") return Invocation::About;
      if (rest == "unlock") return Invocation::Unlock;
      if (prefix == "--" && rest == "version") return Invocation::Version;
    }
  }
  return Invocation::Agent;
}

int RunUnlockDialog() {
  gui::PINAnswer answer = gui::PromptPIN("Introdu PIN-ul tokenului conectat", false);
  if (!answer.OK || answer.PIN.empty()) return 0;
  if (auto st = relay::SavePIN(answer.PIN.view()); !st) {
    gui::ErrorBox("Nu s-a putut stoca PIN-ul: " + st.error().text());
    return 0;
  }
  gui::InfoBox("PIN salvat criptat. Agentul de semnare se deblochează automat în câteva secunde.");
  return 0;
}

namespace {

void OpenPortal() { platform::OpenURL(relay::PortalSigningURL()); }

// The dialogs' time limits come from the same setting as the agent's waits,
// so a test can make them small.
void ApplyTiming() {
  Timing t = TimingFromEnv();
  gui::Timing g = gui::CurrentTiming();
  g.ConfirmTimeout = t.confirmTimeout;
  g.ConfirmArmDelay = t.confirmArm;
  gui::SetTiming(g);
}

// Ends the agent on SIGINT or SIGTERM (logout, a service manager) the way
// the menu's Quit does, so the token session is closed. The signals are
// blocked before any thread starts and waited for on a thread of their own.
void QuitOnSignals(sigset_t signals, std::function<void()> quit) {
  std::thread([signals, quit = std::move(quit)] {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) return;
    QMetaObject::invokeMethod(QCoreApplication::instance(), quit, Qt::QueuedConnection);
  }).detach();
}

// Runs the agent until Quit; true when everything it started has ended.
bool RunAgent(QApplication& app, const sigset_t& signals) {
  auto agent = std::make_shared<App>(RealDeps());
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto quitting = std::make_shared<std::atomic<bool>>(false);
  auto icon = std::make_shared<std::function<void()>>();  // hides the icon
  // The icon goes at once; the session is closed and the listener stopped
  // off the GUI thread, so a dialog the shutdown waits for can still close,
  // and the event loop ends once that is done or its bounded wait is over.
  std::function<void()> quit = [agent, ended, icon, quitting] {
    if (quitting->exchange(true)) return;
    if (*icon) (*icon)();
    std::thread([agent, ended] {
      if (agent->Quit()) {
        ended->store(true);
      } else {
        common::log::Line("[tray] quitting before the token session was closed");
      }
      QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    }).detach();
  };
  MenuActions actions;
  actions.Unlock = [agent] { agent->Unlock(); };
  actions.Lock = [agent] { agent->Lock(); };
  actions.Restart = [agent] { agent->Restart(); };
  actions.Open = [agent] { agent->OpenPortal(); };
  actions.About = [agent] { agent->About(); };
  actions.Quit = quit;
  auto view = std::make_shared<QtTray>(std::move(actions));
  *icon = [tray = view.get()] { tray->TrayIcon()->hide(); };
  if (!view->Show()) {
    common::log::Line("[tray] no notification area on this desktop; running without a tray icon");
  }
  QuitOnSignals(signals, quit);
  agent->Start(view);
  std::fputs("Tindral Zirivov supervisor pornit\n", stderr);
  std::fflush(stderr);
  app.exec();
  view->Close();
  // The loop can also end without Quit (the display went away): stop the
  // agent all the same.
  if (!quitting->exchange(true)) ended->store(agent->Quit());
  return ended->load();
}

// Started from the desktop's autostart the tray has no console: the log
// file is the only trace it leaves.
void OpenLogFile() {
  auto dir = platform::LogDir();
  auto opened = dir ? common::log::OpenFile(*dir, "chipkey-tray.log") : common::Status(std::unexpected(dir.error()));
  if (!opened) common::log::Printf("[log] the log file cannot be written: {}", opened.error().text());
}

}  // namespace

int ShowAboutStandalone() {
  // What a freshly started agent knows: nothing of the token or the session.
  Deps deps = RealDeps();
  AboutFacts f;
  f.HasStoredPIN = deps.stores.HasStoredPIN();
  if (auto identity = deps.stores.LoadIdentity(); identity && identity->has_value()) {
    f.AgentID = (*identity)->AgentID();
  }
  f.BrokerURL = deps.stores.BrokerURL();
  f.Now = deps.Now();
  // No session in this process: the report reads the tokens itself.
  gui::ShowAbout(OpenPortal, WithReport(StandaloneAboutInfo(BuildAboutInfo(f)), false));
  return 0;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Invocation what = ParseInvocation(args);
  if (what == Invocation::Version) {
    std::printf("chipkey-tray %s\n", common::build::kVersion);
    return 0;
  }
  OpenLogFile();

  // A second agent steps aside silently, before it touches the display.
  // The lock is held until the process ends.
  std::optional<platform::NamedMutex> instance;
  sigset_t signals;
  sigemptyset(&signals);
  if (what == Invocation::Agent) {
    instance.emplace(platform::NamedMutex::Acquire(kInstanceName));
    if (!instance->acquired()) return 0;
    if (instance->state() == platform::NamedMutex::State::kUnavailable) {
      common::log::Line("[tray] the single-instance lock could not be made; running without it");
    }
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before Qt or the agent start threads
  }

  QApplication app(argc, argv);
  // Closing the about window or a dialog must not end the agent.
  QApplication::setQuitOnLastWindowClosed(false);
  ApplyTiming();

  switch (what) {
    case Invocation::About: return ShowAboutStandalone();
    case Invocation::Unlock: return RunUnlockDialog();
    case Invocation::Version: return 0;
    case Invocation::Agent:
      if (!RunAgent(app, signals)) {
        // Threads that did not end in time still use the process's objects:
        // end without running destructors under them.
        std::fflush(nullptr);
        std::_Exit(0);
      }
      return 0;
  }
  return 0;
}

}  // namespace tray
