/*
 * Reads a password from the terminal. It saves the terminal settings, switches echo off, and a
 * guard restores the settings on every return. It then reads bytes one at a time until a newline
 * or end of input.
 */
#include <cerrno>
#include <cstring>
#include <termios.h>
#include <unistd.h>

#include "common/sync.h"
#include "platform/platform.h"

namespace platform {

common::Result<std::string> ReadPasswordNoEcho(std::string_view prompt, std::FILE* out) {
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return common::Fail(std::string(std::strerror(errno)));
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Line mode and signals are forced on, so Ctrl-C still interrupts. ICRNL turns Enter's carriage
  // return into the newline that ends the loop.
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return common::Fail(std::string(std::strerror(errno)));
  common::ScopeGuard restore([&] { ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved); });

  // Echo is off before the prompt appears, so nothing typed after it shows.
  std::fwrite(prompt.data(), 1, prompt.size(), out);
  std::fflush(out);
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Fail(std::string(std::strerror(errno)));
    }
    if (n == 0) {
      // End of input before any byte is an error; a partial line is returned as read.
      if (line.empty()) return common::Fail("EOF");
      break;
    }
    if (c == '\n') break;
    if (c != '\r') line.push_back(c);
  }
  return line;
}

}  // namespace platform
