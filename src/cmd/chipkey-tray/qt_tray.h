// The tray icon and its menu over QSystemTrayIcon: the TrayView the
// supervisor draws on, and the menu's clicks handed to the program's
// actions.
//
// The view's methods may be called from any thread: each change is handed
// to the GUI thread. Changes that arrive after the tray is gone are dropped.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/chipkey-tray/tray_view.h"

class QMenu;
class QSystemTrayIcon;
class QAction;

namespace tray {

// What the menu's six active items do. Each runs on the GUI thread when the
// item is clicked, so it must return at once (start a thread for anything
// that waits).
struct MenuActions {
  std::function<void()> Unlock, Lock, Restart, Open, About, Quit;
};

// The text Qt shows for a title: '&' would mark a keyboard mnemonic, so it
// is doubled.
std::string EscapeMenuTitle(std::string_view title);

// The menu's texts and the product's name in them.
inline constexpr const char* kTrayTitle = "Tindral Zirivov v1.9.0";

class QtTray final : public TrayView {
 public:
  // On the GUI thread of a QApplication. Builds the icon (iconBase), the
  // tooltip and the menu in their initial states; nothing is shown yet.
  explicit QtTray(MenuActions actions);
  ~QtTray() override;
  QtTray(const QtTray&) = delete;
  QtTray& operator=(const QtTray&) = delete;

  // Puts the icon in the notification area. False when no tray host runs
  // (the program carries on without an icon; one that starts later gets
  // it).
  bool Show();
  // Takes the icon and the menu away and drops every later change (on
  // Quit). GUI thread; the destructor does it when it was not done.
  void Close();

  void SetIcon(Icon icon) override;
  void SetTooltip(const std::string& text) override;
  void SetTitle(MenuItem item, const std::string& title) override;
  void SetEnabled(MenuItem item, bool enabled) override;

  // For tests: the menu, the icon and the current icon kind. GUI thread only.
  QMenu* Menu() const;
  QSystemTrayIcon* TrayIcon() const;
  Icon CurrentIcon() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tray
