// What the tray program's end-to-end tests run it on: child processes with
// their output in files, an Xvfb display, the trayer tray host, xdotool to
// find windows and press buttons, and screenshots kept as artefacts.
//
// Every wait has a limit; every process started here is killed when its
// object ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace traytest {

using namespace std::chrono_literals;

// A child process; standard output and error go to one log file. env
// entries are added to the inherited environment (an empty value removes
// the variable).
class Process {
 public:
  Process(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
          std::filesystem::path log, int fd3 = -1);  // fd3: given to the child as descriptor 3
  ~Process();  // SIGTERM, then SIGKILL after a short limit
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  std::string Log() const;
  // Waits until the log contains text; false after the limit or when the
  // process ended first without writing it.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit);
  // The exit status once the process has ended within the limit; nullopt
  // when it is still running (it is left running) or died of a signal.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  bool Running();
  void Signal(int sig);
  void Stop();

 private:
  int pid_ = -1;
  bool reaped_ = false;
  std::optional<int> status_;
  std::filesystem::path log_;
};

// Runs a short command to its end (killed after limit); its standard output.
std::string Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                std::chrono::milliseconds limit = 10s);

// An Xvfb server on the first free display, optionally with trayer docked
// at the top right as the XEmbed tray host.
class Desktop {
 public:
  Desktop(const std::filesystem::path& dir, bool trayHost);
  ~Desktop();
  const std::string& display() const { return display_; }  // ":N"
  // DISPLAY, for the processes started on this desktop.
  std::map<std::string, std::string> Env() const { return {{"DISPLAY", display_}}; }

  // The visible windows whose title is exactly name, waiting up to limit
  // for at least one; empty when none appeared.
  std::vector<std::string> WaitForWindow(const std::string& name, std::chrono::milliseconds limit = 15s);
  // Waits until no visible window has this title.
  bool WaitWindowGone(const std::string& name, std::chrono::milliseconds limit = 15s);
  // Position and size of a window on the screen.
  struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
  };
  Geometry WindowGeometry(const std::string& window);
  // The tray host's panel (where the icon sits), or nullopt.
  std::optional<Geometry> TrayPanel();
  // A left click at a position inside a window (window coordinates).
  void ClickIn(const std::string& window, int x, int y);
  void ClickAt(int x, int y);
  // The left button pressed at a position inside a window and held down,
  // then let go wherever the pointer is.
  void PressIn(const std::string& window, int x, int y);
  void Release();
  // Keys as xdotool names them ("Up", "Return", "Escape"), sent to
  // whichever window has the keyboard.
  void Keys(const std::vector<std::string>& keys);
  // Types text into the window with the keyboard focus.
  void Type(const std::string& text);
  // Saves the whole screen as PNG.
  void Screenshot(const std::filesystem::path& png);
  // What the screen shows in an area: rows from the top, three bytes (red,
  // green, blue) per pixel; empty when it could not be read.
  std::string Pixels(const Geometry& area);

 private:
  std::string Xdotool(std::vector<std::string> args);
  // One try at the server and, when asked, the tray host: "" or what failed.
  std::string Start(const std::filesystem::path& dir, bool trayHost);

  std::unique_ptr<Process> xvfb_, trayer_;
  std::string display_;
};

// Where screenshots of the end-to-end tests are kept: build/artefacts/tray.
std::filesystem::path ArtefactDir();

}  // namespace traytest
