// A tmux server of the test's own (its own socket, no configuration file)
// holding one session "t", so a test can run a program in a real terminal,
// read the screen and type into it. The server is killed on destruction.
#pragma once

#include <chrono>
#include <string>

namespace console::testing {

class Tmux {
 public:
  // prefix names the socket, together with the process id.
  explicit Tmux(const std::string& prefix = "chipkey-test");
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Runs a tmux command with args (a shell command line) and returns its
  // standard output.
  std::string Run(const std::string& args) const;
  // The visible screen of the session's pane.
  std::string Capture() const;
  // Polls the pane until it shows text; false when the limit passes first.
  bool WaitFor(const std::string& text, std::chrono::seconds limit) const;

 private:
  std::string socket_;
};

// s as one single-quoted shell word.
std::string Quoted(const std::string& s);

// The screen line that mentions text ("" when none).
std::string LineWith(const std::string& screen, const std::string& text);

}  // namespace console::testing
