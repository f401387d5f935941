/*
 * Runs a model–update–view loop on one UI thread that polls the keyboard, a pipe fed by signal
 * handlers, and a wake pipe that Send writes after it queues a message. Keys become KeyMsg values
 * through KeyName, and every message passes through Dispatch to the model's Update. Start runs the
 * command Update returns with one thread per action, and each result comes back through Send. Run
 * sets raw mode and installs signal and crash handlers, and one scope guard undoes them on every
 * return.
 */
#include "cmd/chipkey/tui.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cmd/chipkey/tui_style.h"

namespace tui {
namespace {

// Signals arrive through this pipe so the loop can restore the terminal
// itself instead of dying with it in raw mode.
int g_signal_pipe[2] = {-1, -1};

// Does only async-signal-safe work: the signal number goes as one byte down the non-blocking pipe.
// errno is saved because write may change it under the interrupted code.
void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  if (g_signal_pipe[1] >= 0) {
    [[maybe_unused]] auto n = write(g_signal_pipe[1], &b, 1);
  }
  errno = saved;
}

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH};

// A crash must not leave the user's shell in raw mode on the alternate
// screen: the handler restores the terminal with async-signal-safe calls,
// puts back the previous action (a sanitizer's report, a core dump) and
// raises the signal again.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Holds what the crash handler needs, copied here because the handler cannot reach Run's locals;
// old[i] is the previous action for kCrashSignals[i].
struct CrashRestore {
  int term_fd = -1;
  termios saved{};
  bool raw = false;
  int out_fd = -1;
  const char* leave = nullptr;
  size_t leave_len = 0;
  struct sigaction old[std::size(kCrashSignals)];
};
CrashRestore g_crash;

void OnCrash(int sig) {
  if (g_crash.leave != nullptr) {
    [[maybe_unused]] auto n = write(g_crash.out_fd, g_crash.leave, g_crash.leave_len);
  }
  if (g_crash.raw) tcsetattr(g_crash.term_fd, TCSAFLUSH, &g_crash.saved);
  for (size_t i = 0; i < std::size(kCrashSignals); ++i) {
    // Restoring only this signal's previous action makes the re-raised signal take that behaviour
    // instead of re-entering this handler.
    if (kCrashSignals[i] == sig) sigaction(sig, &g_crash.old[i], nullptr);
  }
  raise(sig);
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void Drain(int fd) {
  char buf[64];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

// Both ends are non-blocking, so neither a signal handler nor Send can block on a full pipe.
bool MakePipe(int fds[2]) { return pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0; }

void ClosePipe(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) close(fds[i]);
    fds[i] = -1;
  }
}

WindowSizeMsg QuerySize(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return {};
  return {ws.ws_col, ws.ws_row};
}

}  // namespace

// Decodes one key, so the caller loops until the buffer is empty. "\x1b[A" gives "up" with used 3;
// "\x1b[1;5C" skips to the final byte C and gives "unknown" with used 6; "\x1bx" gives "alt+x"
// with used 2; byte 0x03 gives "ctrl+c".
std::string KeyName(std::string_view in, size_t& used) {
  used = 0;
  if (in.empty()) return "";
  auto c = static_cast<unsigned char>(in[0]);
  used = 1;
  if (c == 0x1b) {
    if (in.size() >= 3 && (in[1] == '[' || in[1] == 'O')) {
      used = 3;
      switch (in[2]) {
        case 'A': return "up";
        case 'B': return "down";
        case 'C': return "right";
        case 'D': return "left";
        case 'H': return "home";
        case 'F': return "end";
        default: break;
      }
      // Other CSI sequences: swallow up to their final byte.
      size_t j = 2;
      while (j < in.size() && !(in[j] >= 0x40 && in[j] <= 0x7e)) ++j;
      used = std::min(in.size(), j + 1);
      return "unknown";
    }
    if (in.size() >= 2) {
      size_t inner = 0;
      std::string rest = KeyName(in.substr(1), inner);
      used = 1 + inner;
      return "alt+" + rest;
    }
    return "esc";
  }
  switch (c) {
    case '\r':
    case '\n': return "enter";
    case '\t': return "tab";
    case 0x7f: return "backspace";
    case 0x00: return "ctrl+@";
    default: break;
  }
  if (c < 0x20) return fmt::format("ctrl+{}", static_cast<char>('a' + c - 1));
  if (c == ' ') return " ";
  // One UTF-8 code point.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
  // The lead byte gives the length: 0xC3, for example, means two bytes. A stray continuation byte
  // is taken alone, and used never passes the end of the buffer.
  used = std::min(len, in.size());
  return std::string(in.substr(0, used));
}

Cmd None() { return {}; }

Cmd Quit() {
  return Cmd{{[](const common::OneShot&) -> Msg { return QuitMsg{}; }}};
}

Cmd Batch(std::vector<Cmd> cmds) {
  Cmd out;
  for (auto& c : cmds)
    for (auto& a : c.actions) out.actions.push_back(std::move(a));
  return out;
}

Cmd Tick(std::chrono::milliseconds delay,
         std::function<Msg(std::chrono::system_clock::time_point)> fn) {
  return Cmd{{[delay, fn = std::move(fn)](const common::OneShot& quitting) -> Msg {
    // When WaitFor reports quitting before the delay ends, the action yields no message and fn is
    // never called.
    if (quitting.WaitFor(delay)) return {};
    return fn(std::chrono::system_clock::now());
  }}};
}

struct Program::Worker {
  std::thread thread;
  std::atomic<bool> done{false};
};

Program::Program(Model& model, Options options) : model_(model), opts_(options) {
  MakePipe(wake_);
}

Program::~Program() {
  // Closing quitting_ wakes any waiting Tick actions, so the joins need not wait out their delays;
  // the wake pipe closes only after every worker has been joined.
  quitting_.Close();
  finished_.Close();
  ReapWorkers(true);
  ClosePipe(wake_);
}

void Program::Wake() {
  char b = 1;
  if (wake_[1] >= 0) {
    [[maybe_unused]] auto n = write(wake_[1], &b, 1);
  }
}

bool Program::Send(Msg msg) {
  // The wake byte makes the UI thread's poll return so it picks up the new message.
  if (finished_.IsClosed()) return false;
  {
    std::lock_guard lock(mu_);
    inbox_.push_back(std::move(msg));
  }
  Wake();
  return true;
}

void Program::Start(Cmd cmd) {
  for (auto& action : cmd.actions) {
    auto w = std::make_unique<Worker>();
    Worker* raw = w.get();
    // raw stays valid while the thread runs because workers_ owns the Worker until ReapWorkers
    // joins it.
    w->thread = std::thread([this, raw, action = std::move(action)] {
      Msg m = action(quitting_);
      if (m.has_value() && !quitting_.IsClosed()) Send(std::move(m));
      raw->done = true;
    });
    workers_.push_back(std::move(w));
  }
}

// With all false, only threads that have finished are joined, so the UI thread never blocks here.
void Program::ReapWorkers(bool all) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (all || (*it)->done) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Program::Dispatch(const Msg& msg) {
  if (msg.type() == typeid(QuitMsg)) return false;
  Cmd next = model_.Update(msg);
  Start(std::move(next));
  return true;
}

void Program::Render() {
  std::string view = model_.View();
  if (view == last_frame_) return;
  last_frame_ = view;
  // Draws over the old frame instead of clearing it: cursor home, erase-to-end after each line,
  // explicit carriage returns, and a final erase-below that removes the rest of a taller previous
  // frame.
  std::string frame = "\x1b[H";
  auto lines = SplitLines(view);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) frame += "\r\n";
    frame += lines[i];
    frame += "\x1b[K";
  }
  frame += "\x1b[J";
  WriteAll(opts_.output_fd, frame);
}

common::Status Program::Run() {
  if (wake_[0] < 0) return common::Fail("tui: cannot create wake pipe");
  // Keys come from the terminal even when standard input is redirected.
  int input_fd = opts_.input_fd;
  int own_tty = -1;
  // When standard input is redirected, keys come from the controlling terminal if it can be
  // opened.
  if (!isatty(input_fd)) {
    own_tty = open("/dev/tty", O_RDONLY | O_CLOEXEC);
    if (own_tty >= 0) input_fd = own_tty;
  }
  termios saved{};
  bool raw = false;
  if (isatty(input_fd) && tcgetattr(input_fd, &saved) == 0) {
    termios t = saved;
    // With ISIG off, Ctrl+C arrives as a key rather than SIGINT; IXON off frees Ctrl+S and Ctrl+Q;
    // ICRNL off delivers Enter as a carriage return, which KeyName also maps to "enter".
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | BRKINT | INPCK | ISTRIP);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(input_fd, TCSAFLUSH, &t) == 0) raw = true;
  }
  const int term_fd = input_fd;

  if (!MakePipe(g_signal_pipe)) return common::Fail("tui: cannot create signal pipe");
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old[std::size(kSignals)];
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &sa, &old[i]);

  std::string enter = "\x1b[?25l";
  if (opts_.alt_screen) enter = "\x1b[?1049h" + enter + "\x1b[2J";
  WriteAll(opts_.output_fd, enter);

  std::string leave = "\x1b[0m\x1b[?25h";
  if (opts_.alt_screen) leave += "\x1b[?1049l";
  g_crash.term_fd = term_fd;
  g_crash.saved = saved;
  g_crash.raw = raw;
  g_crash.out_fd = opts_.output_fd;
  // leave is declared before the guard, so it outlives it, and the guard detaches the crash
  // handler from it first.
  g_crash.leave = leave.c_str();
  g_crash.leave_len = leave.size();
  struct sigaction crash {};
  crash.sa_handler = OnCrash;
  sigemptyset(&crash.sa_mask);
  for (size_t i = 0; i < std::size(kCrashSignals); ++i) sigaction(kCrashSignals[i], &crash, &g_crash.old[i]);

  // Ends messages and timers first, then restores the screen, the terminal settings and the signal
  // actions, and joins the workers last, once the terminal is already back.
  common::ScopeGuard restore([&] {
    quitting_.Close();
    finished_.Close();
    for (size_t i = 0; i < std::size(kCrashSignals); ++i) sigaction(kCrashSignals[i], &g_crash.old[i], nullptr);
    g_crash.leave = nullptr;
    WriteAll(opts_.output_fd, leave);
    if (raw) tcsetattr(term_fd, TCSAFLUSH, &saved);
    if (own_tty >= 0) close(own_tty);
    for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &old[i], nullptr);
    ClosePipe(g_signal_pipe);
    ReapWorkers(true);
  });

  Start(model_.Init());
  if (isatty(opts_.output_fd)) model_.Update(QuerySize(opts_.output_fd));
  Render();

  std::string pending_input;
  bool running = true;
  while (running) {
    // After end of input, input_fd is -1, which poll ignores, so only the two pipes are watched.
    pollfd fds[3] = {{input_fd, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // The one-second timeout still lets finished workers be reaped and the view re-rendered when
    // nothing arrives.
    int n = poll(fds, 3, 1000);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Fail(fmt::format("tui: poll: {}", std::strerror(errno)));
    }
    if (fds[1].revents & POLLIN) {
      unsigned char sigs[16];
      ssize_t got = read(g_signal_pipe[0], sigs, sizeof sigs);
      for (ssize_t i = 0; i < got; ++i) {
        if (sigs[i] == SIGWINCH) {
          // The "&& running" keeps a terminating signal read earlier in the same batch from being
          // undone.
          running = Dispatch(QuerySize(opts_.output_fd)) && running;
        } else {
          // When several terminating signals arrive together, the last one is kept for
          // CaughtSignal.
          caught_signal_ = sigs[i];
          running = false;
        }
      }
    }
    if (running && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[256];
      ssize_t got = read(input_fd, buf, sizeof buf);
      // End of file or a real read error stops key input; EINTR and EAGAIN simply wait for the
      // next round.
      if (got <= 0 && !(got < 0 && (errno == EINTR || errno == EAGAIN))) {
        // No more keys (a closed pipe or /dev/null): keep running until a
        // message or a signal ends the program.
        input_fd = -1;
      } else if (got > 0) {
        pending_input.append(buf, static_cast<size_t>(got));
        while (running && !pending_input.empty()) {
          size_t used = 0;
          std::string name = KeyName(pending_input, used);
          pending_input.erase(0, used);
          running = Dispatch(KeyMsg{name});
        }
      }
    }
    if (running && (fds[2].revents & POLLIN)) {
      Drain(wake_[0]);
      // Swapping under the lock lets Update run without holding mu_, so workers can Send in the
      // meantime.
      std::deque<Msg> batch;
      {
        std::lock_guard lock(mu_);
        batch.swap(inbox_);
      }
      for (auto& m : batch) {
        // Any messages after a quit in the same batch are discarded.
        if (!Dispatch(m)) {
          running = false;
          break;
        }
      }
    }
    ReapWorkers(false);
    if (running) Render();
  }
  return common::Ok();
}

}  // namespace tui
