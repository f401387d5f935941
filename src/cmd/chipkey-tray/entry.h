// The tray program's entry: its arguments, the two invocations that show
// one window and end, and the tray agent itself.
#pragma once

#include <span>
#include <string>

namespace tray {

// What the command line asks for. The arguments are examined in order and
// the first that names an invocation decides; anything else is ignored.
enum class Invocation {
  Agent,   // no argument matched: the tray agent
  About,   // "about", "-about", "/about", "--about"
  Unlock,  // "unlock", "-unlock", "/unlock", "--unlock"
  Version,  // "--version": prints the version, shows nothing
};
Invocation ParseInvocation(std::span<const std::string> args);

// The name of the single-instance lock.
inline constexpr const char* kInstanceName = "Global\\TindralZarozadTray";

// Asks for the token PIN and stores it for the running agent, which picks
// it up on its own. Needs a QApplication; returns the exit status.
int RunUnlockDialog();

// The about window of a process that is not the agent; ends when it closes.
// Needs a QApplication; returns the exit status.
int ShowAboutStandalone();

// The whole program: argv as given to main.
int Main(int argc, char** argv);

}  // namespace tray
