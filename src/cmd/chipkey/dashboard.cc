/*
 * Runs the dashboard as a tui model. Init starts two timers that each re-arm only when their own
 * message comes back: a one-second tick, and a token poll whose interval follows the last token
 * state. Update takes those messages, window sizes, keys and signing events. Signing events arrive
 * only through pumpEvents, which moves them from a bus subscription into the running program as
 * signMsg values. View draws a fixed-width table inside a rounded border, and every outside string
 * passes through printable and then truncate first.
 */
#include "cmd/chipkey/dashboard.h"

#include <ctime>

#include <fmt/format.h>

#include "cmd/chipkey/tui_style.h"
#include "common/text.h"

namespace console {
namespace {

// Column styles are the width plus a trailing gutter, and the last column has none. So the rows
// and the header line come to totalWidth: 8+2+38+2+22+2+28 = 102.
struct Styles {
  tui::Style header = tui::Style().Bold().Foreground(212);
  tui::Style ok = tui::Style().Foreground(42);
  tui::Style err = tui::Style().Foreground(196);
  tui::Style warn = tui::Style().Foreground(220).Bold();
  tui::Style muted = tui::Style().Foreground(241);
  tui::Style border = tui::Style().RoundedBorder().Padding(0, 1);
  tui::Style colTime = tui::Style().PaddingRight(gutter).Width(wTime + gutter);
  tui::Style colDoc = tui::Style().PaddingRight(gutter).Width(wDoc + gutter);
  tui::Style colSigner = tui::Style().PaddingRight(gutter).Width(wSigner + gutter);
  tui::Style colResult = tui::Style().Width(wResult);
  tui::Style headerCol = tui::Style().Bold().Foreground(250);
};

// Built once, on first use, as a function-local static, and shared by every render after that.
const Styles& S() {
  static const Styles styles;
  return styles;
}

// "─" is three bytes in UTF-8, so Repeat("─", 102) is 306 bytes but draws 102 columns.
std::string Repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The event's wall-clock time in the zone it was stamped in.
std::string ClockTime(const events::SignEvent& e) {
  // Floors to whole seconds, then shifts into the event's own zone before taking the time of day.
  auto secs = std::chrono::floor<std::chrono::seconds>(e.Time.time_since_epoch()) + e.UTCOffset;
  long long day = secs.count() % 86400;
  // C++ % keeps the sign, so a moment before the epoch gives a negative remainder. For example,
  // -10 becomes 86390, which prints as 23:59:50.
  if (day < 0) day += 86400;
  return fmt::format("{:02}:{:02}:{:02}", day / 3600, day / 60 % 60, day % 60);
}

std::string Row(const events::SignEvent& e) {
  const auto& s = S();
  // "err: " takes 5 of the 28 result columns, which leaves 23 bytes for the error text. The text
  // is made printable before the cut, so a replaced escape cannot be half kept.
  std::string result = e.Success ? s.ok.Render("ok")
                                 : s.err.Render("err: " + truncate(printable(e.Error), wResult - 5));
  return tui::JoinHorizontal({s.colTime.Render(ClockTime(e)),
                              s.colDoc.Render(truncate(printable(e.Document), wDoc)),
                              s.colSigner.Render(truncate(printable(e.Signer), wSigner)),
                              s.colResult.Render(result)});
}

}  // namespace

std::string truncate(const std::string& text, size_t n) {
  if (text.size() <= n) return text;
  // Cut at a character boundary: half a UTF-8 sequence would reach the
  // terminal as garbage (Romanian file names are common here).
  auto boundary = [&](size_t cut) {
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    return cut;
  };
  // n of 0 gives an empty string. n of 1 gives the first byte only when it is not the start of a
  // multibyte character.
  if (n <= 1) return text.substr(0, boundary(n));
  // For example, with n=5 and "abcdéf", where é takes bytes 3 and 4: boundary(4) backs up to 3, so
  // the result is "abc…".
  return text.substr(0, boundary(n - 1)) + "…";
}

std::string printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += '?';
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += '?';  // a C1 control written as UTF-8
      ++i;
    } else {
      // Bytes 0x80 and up pass through unchanged, so other UTF-8 characters, and malformed ones,
      // stay as they are.
      out += text[i];
    }
  }
  return out;
}

std::string FormatUptime(std::chrono::system_clock::duration d) {
  // Rounds to the nearest second, so 1.6 s shows as "2s". A negative span, from a clock that moved
  // back, shows as "0s".
  auto rounded = std::chrono::round<std::chrono::seconds>(d);
  if (rounded.count() < 0) rounded = std::chrono::seconds(0);
  return common::FormatDuration(rounded);
}

std::chrono::seconds pollInterval(bool connected) {
  // A token is polled every 1 s while absent and every 5 s while present, so an inserted token is
  // noticed sooner than a removed one.
  return connected ? pollConnected : pollDisconnected;
}

Dashboard::Dashboard(TokenStatusFunc token_status, std::string addr, Clock now)
    : addr_(std::move(addr)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      started_(now_()),
      tokenStatus_(std::move(token_status)) {
  // Asked once, before Init, so the first frame shows the real state and Init picks the matching
  // poll interval.
  if (tokenStatus_) std::tie(tokenConnected_, tokenLabel_) = tokenStatus_();
}

tui::Cmd Dashboard::tick() const {
  // One-shot. Update re-arms it on each tickMsg, so Update runs every second even without events,
  // while the uptime is read from the clock.
  return tui::Tick(std::chrono::seconds(1), [](auto t) -> tui::Msg { return tickMsg{t}; });
}

tui::Cmd Dashboard::pollToken(std::chrono::seconds interval) const {
  // The lambda captures a copy of the function rather than this, so the pending timer does not
  // point back into the model. It calls the function when it fires.
  auto status = tokenStatus_;
  return tui::Tick(interval, [status](auto) -> tui::Msg {
    // With no status function, it reports "disconnected" with an empty label.
    if (!status) return tokenMsg{};
    auto [connected, label] = status();
    return tokenMsg{connected, label};
  });
}

tui::Cmd Dashboard::Init() {
  return tui::Batch({tick(), pollToken(pollInterval(tokenConnected_))});
}

tui::Cmd Dashboard::Update(const tui::Msg& msg) {
  if (auto* size = std::any_cast<tui::WindowSizeMsg>(&msg)) {
    width_ = size->width;
    height_ = size->height;
    return tui::None();
  }
  if (auto* sign = std::any_cast<signMsg>(&msg)) {
    events_.push_back(sign->event);
    if (events_.size() > maxEvents_) {
      // Drops the oldest events past maxEvents_. For example, with 201 stored it erases one.
      events_.erase(events_.begin(), events_.begin() + static_cast<long>(events_.size() - maxEvents_));
    }
    return tui::None();
  }
  if (auto* key = std::any_cast<tui::KeyMsg>(&msg)) {
    // 'c' empties the list and falls through to the quit check, which it does not match.
    if (key->name == "c") events_.clear();
    if (key->name == "q" || key->name == "ctrl+c") return tui::Quit();
    return tui::None();
  }
  if (std::any_cast<tickMsg>(&msg)) return tick();
  if (auto* token = std::any_cast<tokenMsg>(&msg)) {
    tokenConnected_ = token->connected;
    tokenLabel_ = token->label;
    // The next poll is scheduled only from here, so exactly one poll is pending at any time, and
    // its interval follows the state just received.
    return pollToken(pollInterval(tokenConnected_));
  }
  return tui::None();
}

std::string Dashboard::View() const {
  const auto& s = S();
  std::string out = s.header.Render("Chipkey Sign Service") + "\n";

  if (tokenConnected_) {
    out += s.ok.Render("● Token: " + (tokenLabel_.empty() ? std::string("Connected") : tokenLabel_));
  } else {
    out += s.err.Render("○ No Token");
  }
  out += "    ";
  out += s.muted.Render(fmt::format("Listening {}    Uptime {}    Events {}", addr_,
                                    FormatUptime(now_() - started_), events_.size()));
  out += "\n\n";

  out += tui::JoinHorizontal({s.colTime.Render(s.headerCol.Render("Time")),
                              s.colDoc.Render(s.headerCol.Render("Document")),
                              s.colSigner.Render(s.headerCol.Render("Signer")),
                              s.colResult.Render(s.headerCol.Render("Result"))});
  out += "\n" + s.muted.Render(Repeat("─", totalWidth)) + "\n";

  if (events_.empty()) {
    out += s.muted.Render("(Waiting for signing activity…)");
  } else {
    // Shows the newest kMaxRows. For example, with 45 events, first is 15 and rows 15 through 44
    // are drawn.
    size_t first = events_.size() > kMaxRows ? events_.size() - kMaxRows : 0;
    for (size_t i = first; i < events_.size(); ++i) {
      // A line break goes only between rows, so none trails the last row.
      if (i > first) out += "\n";
      out += Row(events_[i]);
    }
  }
  // The blank lines stay outside the style: a styled block pads every line
  // to its widest, which would push the frame past the table's width.
  out += "\n\n" + s.muted.Render("[c] Clear   [q] Quit");
  return s.border.Render(out);
}

void pumpEvents(tui::Program& program, const events::Subscription& queue) {
  while (!program.Finished()) {
    // The 200 ms timeout bounds how long a finished program goes unnoticed when no events arrive.
    // An empty result just loops back to check Finished again.
    auto e = queue->Receive(std::chrono::milliseconds(200));
    if (!e) continue;
    // A Send that fails ends the pump even if Finished is not yet true.
    if (!program.Send(signMsg{std::move(*e)})) return;
  }
}

}  // namespace console
