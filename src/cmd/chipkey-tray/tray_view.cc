/*
 * Gives each Icon and MenuItem value a short fixed lowercase name.
 */
#include "cmd/chipkey-tray/tray_view.h"

namespace tray {

std::string_view IconName(Icon icon) {
  switch (icon) {
    case Icon::Base: return "base";
    case Icon::OK: return "ok";
    case Icon::Warn: return "warn";
    case Icon::Err: return "err";
  }
  // Reached only by a value cast from outside the enumerators.
  return "?";
}

std::string_view MenuItemName(MenuItem item) {
  switch (item) {
    case MenuItem::Status: return "status";
    case MenuItem::Token: return "token";
    case MenuItem::Unlock: return "unlock";
    case MenuItem::Lock: return "lock";
    case MenuItem::Restart: return "restart";
  }
  return "?";
}

}  // namespace tray
