// The console program's full-screen view: token state, address, uptime and
// the latest signing events of the local API.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/chipkey/tui.h"
#include "events/bus.h"

namespace console {

// (connected, display label) as the API handler reports it.
using TokenStatusFunc = std::function<std::pair<bool, std::string>()>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr auto pollConnected = std::chrono::seconds(5);
inline constexpr auto pollDisconnected = std::chrono::seconds(1);
inline constexpr size_t wTime = 8, wDoc = 38, wSigner = 22, wResult = 28, gutter = 2;
inline constexpr size_t totalWidth = wTime + wDoc + wSigner + wResult + 3 * gutter;
inline constexpr size_t kMaxRows = 30;

struct tokenMsg {
  bool connected = false;
  std::string label;
};
struct tickMsg {
  std::chrono::system_clock::time_point time;
};
struct signMsg {
  events::SignEvent event;
};

// The text unchanged when it has at most n bytes, else its first n-1 bytes
// and "…" (for n <= 1, its first n bytes); a cut never splits a UTF-8
// character, so it may keep a byte or three fewer.
std::string truncate(const std::string& text, size_t n);

// The text with every control character (C0, DEL, C1) replaced by "?": file
// names and error texts come from outside, and an escape sequence in them
// would otherwise drive the user's terminal.
std::string printable(const std::string& text);

// Whole seconds as "0s", "59s", "1m0s", "1h2m3s".
std::string FormatUptime(std::chrono::system_clock::duration d);

std::chrono::seconds pollInterval(bool connected);

class Dashboard : public tui::Model {
 public:
  // Asks for the token state once. `now` is the clock used for the uptime
  // (tests pass a fixed one).
  Dashboard(TokenStatusFunc token_status, std::string addr, Clock now = nullptr);

  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() const override;

  const std::vector<events::SignEvent>& events() const { return events_; }
  bool tokenConnected() const { return tokenConnected_; }
  const std::string& tokenLabel() const { return tokenLabel_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  tui::Cmd tick() const;
  tui::Cmd pollToken(std::chrono::seconds interval) const;

  std::string addr_;
  Clock now_;
  std::chrono::system_clock::time_point started_;
  std::vector<events::SignEvent> events_;
  size_t maxEvents_ = 200;
  int width_ = 0, height_ = 0;
  TokenStatusFunc tokenStatus_;
  bool tokenConnected_ = false;
  std::string tokenLabel_;
};

// Forwards events from the subscription into the running program until the
// program ends. Returns when it does.
void pumpEvents(tui::Program& program, const events::Subscription& queue);

}  // namespace console
