// Runs the chipkey program as a child process with a chosen environment and
// collects what it writes, within bounded time.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testpki/testpki.h"

namespace console::testing {

std::string ChipkeyPath();

using testsupport::FreePort;

// What the child reads on standard input: /dev/null, fixed bytes through a
// pipe (closed after them), or a pseudo-terminal the test types into.
struct ChildInput {
  enum Kind { kNull, kPipe, kTerminal } kind = kNull;
  std::string data;
};

class Child {
 public:
  // env entries override the inherited environment; an empty value removes
  // the variable. CHIPKEY_ADDR and CHIPKEY_FORCE_LISTEN are always cleared
  // unless given.
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const ChildInput& input = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until standard error contains text; false after the limit or when
  // the child ended first.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds limit);
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds limit);
  // With a terminal as input: types text, and returns what the terminal
  // shows back (its echo) until then.
  void Type(const std::string& text);
  std::string TerminalOutput();
  void Signal(int sig);
  // Waits for the exit (killing the child after the limit); the exit status,
  // or nullopt when it had to be killed or died of a signal.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  void Terminate();

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void Pump(std::chrono::milliseconds limit);
  int pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1, pty_fd_ = -1;
  std::string out_, err_;
  std::optional<int> status_;
  bool reaped_ = false;
};

// GET http://127.0.0.1:port + path; status and body (status 0 on failure).
std::pair<long, std::string> HttpGet(int port, const std::string& path);
// POST of URL-encoded form fields, with a bearer token when given.
std::pair<long, std::string> HttpPost(int port, const std::string& path,
                                      const std::vector<std::pair<std::string, std::string>>& fields,
                                      const std::string& bearer = "");

// Runs a command line through /bin/sh and returns its standard output.
std::string Shell(const std::string& command);

}  // namespace console::testing
