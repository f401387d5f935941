// What the supervisor shows in the notification area: the icon, its tooltip
// and the menu lines it owns. The Qt front end implements it over
// QSystemTrayIcon; the supervisor's tests use a recording fake.
//
// Every method may be called from any thread and returns without waiting
// for the screen: the front end hands the change to the GUI thread.
#pragma once

#include <string>
#include <string_view>

namespace tray {

// The four icons: the product mark alone, or with a green, amber or red
// status dot.
enum class Icon { Base, OK, Warn, Err };

// The menu items whose title or state the supervisor changes. The heading,
// the separators and the Open, About and Quit items never change.
enum class MenuItem { Status, Token, Unlock, Lock, Restart };

std::string_view IconName(Icon icon);
std::string_view MenuItemName(MenuItem item);

class TrayView {
 public:
  virtual ~TrayView() = default;
  virtual void SetIcon(Icon icon) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  // The title as the user reads it; the front end escapes what its toolkit
  // would otherwise take as markup (an '&' is a mnemonic in Qt).
  virtual void SetTitle(MenuItem item, const std::string& title) = 0;
  virtual void SetEnabled(MenuItem item, bool enabled) = 0;
};

}  // namespace tray
