// What the supervisor's state looks like to the user: the tray icon, its
// tooltip and menu lines, the name shown for the token, the about window's
// content and the PIN dialog's hint. Pure functions of the facts the
// supervisor copies out under its lock, so they are tested as tables.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/chipkey-tray/state.h"
#include "cmd/chipkey-tray/tray_view.h"
#include "gui/dialogs.h"

namespace tray {

inline constexpr std::string_view kVersion = "1.9.0";
// The status line carries at most this many bytes of a state's detail; the
// about window shows it whole.
inline constexpr size_t kDetailMaxBytes = 60;

// Tray icon, tooltip and status text of a state (values outside the
// enumeration look like stError).
struct StateLook {
  std::string_view Tooltip;
  std::string_view Status;
  Icon TrayIcon;
};
StateLook LookOf(state s);

// The status text with the detail, when there is one, in brackets and cut
// to kDetailMaxBytes on a whole UTF-8 character.
std::string StatusLine(state s, std::string_view detail);

// Whether the menu's unlock item is offered: not while a session is open or
// being opened, nor when a PIN would not help or would hurt (no token, PIN
// locked, token busy, module cannot open a session).
bool UnlockEnabled(state s);
// The restart item's title: it says what it will do in the states where
// the user has to act first.
std::string_view RestartTitle(state s);

// A token label, model or certificate name as shown: cut at the first zero
// byte (fixed-size PKCS#11 fields), then trimmed of white space.
std::string cleanTokenDisplayField(std::string_view text);
// The token line: "label (model)", the label, the model,
// "conectat (identificator indisponibil)", "conectat (sesiune activă)" or
// "neconectat"; characters of the label or model that would not show as
// themselves are spelled out (gui::VisibleText).
std::string tokenDisplayName(std::string_view token, std::string_view model, std::string_view certCN,
                             bool sessionOpen);

// The broker's host and optional port, from its URL: the scheme and
// everything from the first '/' after the host on are dropped.
std::string brokerHost(std::string_view brokerURL);
// The same for the configured broker (RELAY_BROKER_URL, else the built-in one).
std::string brokerHost();

// Everything the about window shows, as copied out of the supervisor.
struct AboutFacts {
  state St = stStarting;
  std::string Detail;
  std::string Token, TokenModel, CertCN, CertIssuer;
  std::chrono::system_clock::time_point CertUntil{};  // zero: unknown
  bool SessionOpen = false;
  bool HasStoredPIN = false;
  std::optional<std::string> AgentID;  // set when the agent is paired
  std::string BrokerURL;
  std::chrono::system_clock::time_point Now;
};
gui::AboutInfo BuildAboutInfo(const AboutFacts& facts);

// The about window of a process that is not the running agent ("about"
// argument): no state of its own to show, so the status says so and the
// token row points at the agent in the tray.
gui::AboutInfo StandaloneAboutInfo(gui::AboutInfo info);

// The PIN dialog's hint and warning flag before an unlock from the menu.
// tokenLabel is the current token's, else the last one seen; it is cleaned
// like the token line and its hidden characters are spelled out.
struct UnlockHint {
  std::string Hint;
  bool Warn = false;
};
UnlockHint UnlockHintFor(state s, bool pinRejected, std::string_view tokenLabel);

}  // namespace tray
