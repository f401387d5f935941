/*
 * Drives a private tmux server through Shell: every command carries a socket name made of the
 * prefix and the process id, and an empty configuration file. WaitFor polls Capture of pane t
 * every 100 ms until the text shows or the limit passes.
 */
#include "console/tmux.h"

#include <unistd.h>

#include <thread>

#include "console/child.h"

namespace console::testing {

Tmux::Tmux(const std::string& prefix) : socket_(prefix + "-" + std::to_string(getpid())) {}

Tmux::~Tmux() { Run("kill-server 2>/dev/null"); }

std::string Tmux::Run(const std::string& args) const { return Shell("tmux -L " + socket_ + " -f /dev/null " + args); }

std::string Tmux::Capture() const { return Run("capture-pane -p -t t"); }

bool Tmux::WaitFor(const std::string& text, std::chrono::seconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Capture().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string Quoted(const std::string& s) {
  std::string out = "'";
  // Each single quote becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string LineWith(const std::string& screen, const std::string& text) {
  size_t at = screen.find(text);
  if (at == std::string::npos) return "";
  size_t begin = screen.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  // When text sits on the last line, find returns npos and the subtraction makes substr take the
  // rest of the screen.
  return screen.substr(begin, screen.find('\n', at) - begin);
}

}  // namespace console::testing
