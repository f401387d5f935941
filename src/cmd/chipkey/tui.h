// A small model–update–view runner for full-screen terminal programs.
//
// The program supplies a Model: Init gives the first command, Update takes a
// message and may return a command, View renders the whole screen. Commands
// run on threads of the runner and produce at most one message each; timed
// commands end early when the program quits. Messages from other threads
// enter with Send. The terminal is put in raw mode on the alternate screen
// and restored on every way out of Run, including SIGINT/SIGTERM/SIGHUP.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/sync.h"

namespace tui {

using Msg = std::any;  // empty: no message

// A key press, by name: "a", "q", "ctrl+c", "enter", "esc", "up", ...
struct KeyMsg {
  std::string name;
};
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};
struct QuitMsg {};

// Names the key at the start of the input; `used` gets the bytes it took.
std::string KeyName(std::string_view input, size_t& used);

// A command: zero or more actions run concurrently, each yielding a message
// (or none). An action waits on `quitting` instead of sleeping so that the
// runner can end without waiting out a timer.
using Action = std::function<Msg(const common::OneShot& quitting)>;
struct Cmd {
  std::vector<Action> actions;
  bool empty() const { return actions.empty(); }
};

Cmd None();
Cmd Quit();
Cmd Batch(std::vector<Cmd> cmds);
// After `delay`, calls fn with the current time and delivers its message.
Cmd Tick(std::chrono::milliseconds delay,
         std::function<Msg(std::chrono::system_clock::time_point)> fn);

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() const = 0;
};

struct Options {
  int input_fd = 0;
  int output_fd = 1;
  bool alt_screen = true;
};

class Program {
 public:
  Program(Model& model, Options options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs until a quit command, end of input or a terminating signal. The
  // terminal is restored before it returns.
  common::Status Run();

  // Hands a message to the running program from any thread. False once the
  // program has ended (the message is dropped).
  bool Send(Msg msg);

  // True once Run has returned or is returning.
  bool Finished() const { return finished_.IsClosed(); }

  // The terminating signal that ended Run (0 when none). The caller re-raises
  // it after its own clean-up so that its parent sees how it ended.
  int CaughtSignal() const { return caught_signal_; }

 private:
  struct Worker;
  void Start(Cmd cmd);
  void ReapWorkers(bool all);
  void Wake();
  bool Dispatch(const Msg& msg);  // false when the message ends the program
  void Render();

  Model& model_;
  Options opts_;
  common::OneShot quitting_;
  common::OneShot finished_;
  int wake_[2] = {-1, -1};

  std::mutex mu_;  // guards inbox_
  std::deque<Msg> inbox_;

  std::vector<std::unique_ptr<Worker>> workers_;  // UI thread only
  std::string last_frame_;
  int caught_signal_ = 0;
};

}  // namespace tui
