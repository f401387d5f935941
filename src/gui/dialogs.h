// The tray program's own windows: the PIN dialog, the confirmation dialog
// for local signing and pairing, the about window, and plain error and
// information boxes, drawn in one look with QPainter.
//
// Every call blocks until its window is closed and returns the user's
// answer. It may be made from the GUI thread (a local event loop runs the
// window meanwhile) or from any other thread (the window is shown on the GUI
// thread and the caller waits), so the tray can run each dialog on a thread
// of its own. A QApplication must exist; without one, or when a window of
// the same kind is already open, the answer is the negative one at once and
// nothing is shown. The three dialog kinds are independent of each other.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/secret.h"

namespace gui {

// The PIN typed by the user, in a buffer of ours that never keeps the bytes
// inline and is wiped when this answer ends or is moved from. Never log it.
struct PINAnswer {
  common::SecretString PIN;  // empty unless OK
  bool OK = false;  // the user confirmed a non-empty PIN
};

// Asks for the token PIN under the given hint (warn draws it in the warning
// colour). At most 64 characters; the PIN is not trimmed or checked.
PINAnswer PromptPIN(std::string_view hint, bool warn);

// A message box titled "Tindral Zirivov" with the error or the information
// icon; the text is shown as plain text.
void ErrorBox(std::string_view text);
void InfoBox(std::string_view text);

// What a local page asks to have signed.
struct ConfirmRequest {
  std::vector<std::string> Documents;
  std::string Reason;  // carried, not shown
  std::string Origin;
  std::string Signer;  // common name of the signing certificate; may be empty
  std::chrono::milliseconds Timeout{0};  // zero or less: the default time limit
};

// True only when the user pressed "Semnează". Refused by "Refuză", the
// close box, Esc, or the time limit.
bool ConfirmSign(const ConfirmRequest& request);
// True only when the user pressed "Conectează"; replacing shows the note
// that the profile is linked to another portal.
bool ConfirmPairing(std::string_view origin, bool replacing);

enum class Tone { OK = 0, Warn = 1, Err = 2 };

// The about window's content, a snapshot taken by the caller.
struct AboutInfo {
  std::string Version;  // carried, not drawn
  std::string Status;
  gui::Tone Tone = Tone::OK;
  std::vector<std::pair<std::string, std::string>> Rows;  // label, value
  std::string Note;
  // When set, "Copiază raportul" puts what this returns (the diagnostics
  // report) on the clipboard. Called off the GUI thread: it may take seconds.
  std::function<std::string()> Report;
};

// Shows the about window until it is closed; "Deschide Tindral" runs onOpen
// (on the GUI thread, when given) and closes the window.
void ShowAbout(std::function<void()> onOpen, const AboutInfo& info);

// The dialogs' time limits. The defaults are the product's; tests make them
// small. Applies to dialogs opened afterwards.
struct Timing {
  // How long a confirmation dialog waits for an answer when its request
  // names no time limit.
  std::chrono::milliseconds ConfirmTimeout{std::chrono::seconds(90)};
  // Button presses in the confirmation dialog count only once it has been
  // shown (and active) this long, so a keystroke or click meant for another
  // window cannot answer it.
  std::chrono::milliseconds ConfirmArmDelay{std::chrono::milliseconds(600)};
};
void SetTiming(const Timing& timing);
Timing CurrentTiming();

}  // namespace gui
