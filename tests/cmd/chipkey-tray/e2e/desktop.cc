/*
 * Runs the helper programs of the tray end-to-end tests as child processes in their own process
 * groups, and drives an Xvfb display with an optional trayer panel through xdotool and
 * ImageMagick's import. Spawn is the one path to fork and exec: Process wraps it for long-lived
 * programs whose output goes to a log file and reaps them with polling waits, while Run wraps it
 * for short commands read through a pipe. Desktop starts Xvfb, learns its display number from
 * descriptor 3, then waits for trayer's panel; the window, key and screenshot helpers each run a
 * command against that display.
 */
#include "desktop.h"

#include <cerrno>
#include <fstream>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace traytest {

namespace fs = std::filesystem;

namespace {

// Copies the current environment into a sorted map, then applies env on top: an empty value erases
// the name, any other replaces it. For example {"DISPLAY", ":5"} overrides an inherited DISPLAY,
// and {"DISPLAY", ""} drops it. Entries without '=' are left out.
std::vector<std::string> MergedEnv(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (auto eq = kv.find('='); eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// fork + exec with output to outFd and, when given, fd3 as descriptor 3.
int Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int outFd,
          int fd3) {
  // All strings and pointer arrays are built before fork, so the child only calls dup2, fcntl and
  // exec on memory already prepared.
  std::vector<std::string> envs = MergedEnv(env);
  std::vector<char*> envp, args;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& a : argvCopy) args.push_back(a.data());
  args.push_back(nullptr);
  // Opened with O_CLOEXEC like the other descriptors here, so only what dup2 places on 0, 1, 2 and
  // 3 reaches the new program.
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);  // its own group, so a stop reaches what it starts
    // And it goes with the test when the test itself is killed (a time-out).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(devnull, 0);
    ::dup2(outFd, 1);
    ::dup2(outFd, 2);
    // dup2 onto the same number does nothing, not even clearing close-on-exec, so a descriptor
    // already numbered 3 has its flag cleared by hand instead.
    if (fd3 >= 0) {
      if (fd3 == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(fd3, 3);
      }
    }
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(devnull);
  return pid;
}

}  // namespace

Process::Process(std::vector<std::string> argv, const std::map<std::string, std::string>& env, fs::path log,
                 int fd3)
    : log_(std::move(log)) {
  // The log is truncated on each start; the child gets its own copy of the descriptor, so the
  // parent's is closed right after Spawn.
  int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) throw std::runtime_error("cannot open " + log_.string());
  pid_ = Spawn(argv, env, out, fd3);
  ::close(out);
}

Process::~Process() { Stop(); }

std::string Process::Log() const {
  std::ifstream in(log_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reaps the child at most once: after waitpid returns it, reaped_ keeps later calls from waiting
// on a pid that may have been reused. status_ is set only for a normal exit, so a death by signal
// leaves it empty.
bool Process::Running() {
  if (reaped_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    if (WIFEXITED(st)) status_ = WEXITSTATUS(st);
    return false;
  }
  return true;
}

bool Process::WaitForLog(const std::string& text, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Log().find(text) != std::string::npos) return true;
    // The log is read once more after the exit, since the last output may have been written
    // between the first check and the end.
    if (!Running()) return Log().find(text) != std::string::npos;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::optional<int> Process::WaitExit(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return status_;
}

void Process::Signal(int sig) {
  if (Running()) ::kill(pid_, sig);
}

void Process::Stop() {
  // Signals go both to the child's group, made by setpgid in Spawn, and to the child itself, so
  // what it started is stopped too.
  if (reaped_ || pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  // Still running after three seconds, the group is killed and the child reaped with a blocking
  // wait; status_ then stays empty.
  if (!WaitExit(3s).has_value() && Running()) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
  ::kill(-pid_, SIGKILL);  // anything it left behind in its group
}

std::string Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                std::chrono::milliseconds limit) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Once the parent closes its write end, read returns 0 only after the command and anything it
  // started have closed their standard output.
  pid_t pid = Spawn(argv, env, p[1], -1);
  ::close(p[1]);
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd pfd{p[0], POLLIN, 0};
    // Each poll waits only for the time left, so a command that keeps the pipe open without
    // writing ends the loop at the limit; the group is then killed, the child reaped, and anything
    // unread is dropped.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return out;
}

Desktop::Desktop(const fs::path& dir, bool trayHost) {
  // A display that another test's server has just left can refuse the first
  // client for a moment, so the pair is started again, a bounded number of
  // times, before the test is given up.
  std::string failures;
  // After each failed try trayer is reset first, then Xvfb, their destructors stopping them; after
  // three failures the collected messages go into the exception.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    std::string failure = Start(dir, trayHost);
    if (failure.empty()) return;
    failures += "attempt " + std::to_string(attempt) + ": " + failure + "\n";
    trayer_.reset();
    xvfb_.reset();
  }
  throw std::runtime_error("the test desktop did not start:\n" + failures);
}

std::string Desktop::Start(const fs::path& dir, bool trayHost) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // With -displayfd 3, Xvfb chooses a free display and writes its number, ended by a newline, to
  // descriptor 3, which is this pipe's write end.
  xvfb_ = std::make_unique<Process>(
      std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1024x640x24", "-nolisten", "tcp",
                               "-dpi", "96"},
      std::map<std::string, std::string>{}, dir / "xvfb.log", p[1]);
  ::close(p[1]);
  std::string number;
  char c;
  // Characters are read one at a time, each waited for up to 15 seconds, until the newline; a
  // closed pipe or a time-out keeps what was read so far, empty if Xvfb wrote nothing.
  pollfd pfd{p[0], POLLIN, 0};
  while (::poll(&pfd, 1, 15000) > 0 && ::read(p[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(p[0]);
  if (number.empty()) return "Xvfb did not start: " + xvfb_->Log();
  display_ = ":" + number;
  if (!trayHost) return "";
  trayer_ = std::make_unique<Process>(
      std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                               "--height", "32", "--transparent", "false", "--tint", "0x404040",
                               "--SetDockType", "true"},
      Env(), dir / "trayer.log");
  // trayer gets up to 15 seconds to show its panel, and the wait ends early if it exits; a failure
  // message carries both logs.
  auto end = std::chrono::steady_clock::now() + 15s;
  while (!TrayPanel() && trayer_->Running() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
  }
  if (TrayPanel()) return "";
  return "trayer did not start on " + display_ + (trayer_->Running() ? "" : " (it exited)") + ": " +
         trayer_->Log() + "; Xvfb " + (xvfb_->Running() ? "running" : "exited") + ": " + xvfb_->Log();
}

Desktop::~Desktop() {
  trayer_.reset();
  xvfb_.reset();
}

std::string Desktop::Xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return Run(args, Env());
}

std::vector<std::string> Desktop::WaitForWindow(const std::string& name, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The ^ and $ anchors make xdotool's pattern match the whole title; characters of name with a
    // meaning in a regular expression keep that meaning.
    std::istringstream in(Xdotool({"search", "--onlyvisible", "--name", "^" + name + "$"}));
    std::vector<std::string> ids;
    for (std::string id; in >> id;) ids.push_back(id);
    if (!ids.empty() || std::chrono::steady_clock::now() >= end) return ids;
    std::this_thread::sleep_for(100ms);
  }
}

bool Desktop::WaitWindowGone(const std::string& name, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (Xdotool({"search", "--onlyvisible", "--name", "^" + name + "$"}).empty()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(100ms);
  }
}

Desktop::Geometry Desktop::WindowGeometry(const std::string& window) {
  // "X=..", "Y=..", "WIDTH=..", "HEIGHT=.." lines.
  std::istringstream in(Xdotool({"getwindowgeometry", "--shell", window}));
  Geometry g;
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq);
    // A value that is not a number becomes 0 through atoi, and a key missing from the output
    // leaves its field at 0.
    int v = std::atoi(line.c_str() + eq + 1);
    if (k == "X") g.x = v;
    if (k == "Y") g.y = v;
    if (k == "WIDTH") g.w = v;
    if (k == "HEIGHT") g.h = v;
  }
  return g;
}

std::optional<Desktop::Geometry> Desktop::TrayPanel() {
  std::istringstream in(Xdotool({"search", "--onlyvisible", "--class", "trayer"}));
  for (std::string id; in >> id;) {
    Geometry g = WindowGeometry(id);
    if (g.h >= 20) return g;  // the panel, not trayer's hidden helper window
  }
  return std::nullopt;
}

void Desktop::ClickIn(const std::string& window, int x, int y) {
  Xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
}

void Desktop::ClickAt(int x, int y) {
  Xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
}

void Desktop::PressIn(const std::string& window, int x, int y) {
  Xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y), "mousedown", "1"});
}

void Desktop::Release() { Xdotool({"mouseup", "1"}); }

void Desktop::Keys(const std::vector<std::string>& keys) {
  std::vector<std::string> args = {"key", "--delay", "80"};
  args.insert(args.end(), keys.begin(), keys.end());
  Xdotool(args);
}

void Desktop::Type(const std::string& text) { Xdotool({"type", "--delay", "40", text}); }

void Desktop::Screenshot(const fs::path& png) {
  fs::create_directories(png.parent_path());
  // An empty env keeps the inherited environment, so only -display points import at this server.
  Run({"import", "-display", display_, "-window", "root", png.string()}, {}, 20s);
}

std::string Desktop::Pixels(const Geometry& area) {
  const std::string crop = std::to_string(area.w) + "x" + std::to_string(area.h) + "+" + std::to_string(area.x) +
                           "+" + std::to_string(area.y);
  std::string rgb =
      Run({"import", "-display", display_, "-window", "root", "-crop", crop, "-depth", "8", "rgb:-"}, {}, 20s);
  // A short or failed capture is returned as empty: a 10x4 area must come back as exactly 10 * 4 *
  // 3 = 120 bytes.
  if (rgb.size() != static_cast<size_t>(area.w) * static_cast<size_t>(area.h) * 3) return "";
  return rgb;
}

// CHIPKEY_BINARY_DIR comes from the build as a macro, so the path is fixed when the tests are
// compiled.
fs::path ArtefactDir() { return fs::path(CHIPKEY_BINARY_DIR) / "artefacts" / "tray"; }

}  // namespace traytest
