/*
 * Tests the terminal dashboard of the console command and its text helpers. A fixture drives the
 * dashboard with a token poll function and a clock it controls, feeds it messages through Update,
 * and checks the rendered text after escape codes are stripped. The actions that Update returns
 * are run by hand, to see which message each one produces or whether it produces none.
 */
#include "cmd/chipkey/dashboard.h"

#include <gtest/gtest.h>

#include "cmd/chipkey/tui_style.h"

namespace console {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// A fixed start at 1,700,000,000 seconds after the epoch, which is 22:13:20 UTC. Every event made
// by Event carries this time.
const system_clock::time_point kStart = system_clock::time_point(std::chrono::seconds(1'700'000'000));

// A successful "data" event at kStart signed by "Ion", unless the arguments say otherwise.
events::SignEvent Event(std::string doc, bool ok = true, std::string err = "", std::string signer = "Ion") {
  events::SignEvent e;
  e.Time = kStart;
  e.Kind = "data";
  e.Document = std::move(doc);
  e.Signer = std::move(signer);
  e.Success = ok;
  e.Error = std::move(err);
  return e;
}

// A dashboard whose clock the test moves.
struct Fixture {
  system_clock::time_point now = kStart;
  bool connected = false;
  std::string label;
  int polls = 0;
  // The poll function counts its calls and reports the fixture's current connected flag and label.
  // The clock returns the fixture's now, so uptime can be set by hand.
  Dashboard dash{[this] {
                   ++polls;
                   return std::make_pair(connected, label);
                 },
                 "127.0.0.1:5184", [this] { return now; }};

  std::string Screen() const { return tui::StripEscapes(dash.View()); }
  std::vector<std::string> Lines() const { return tui::SplitLines(Screen()); }
  void Add(int n) {
    for (int i = 1; i <= n; ++i) dash.Update(signMsg{Event("doc-" + std::to_string(i) + ".pdf")});
  }
};

bool Has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// n is a byte budget in which the ellipsis counts as one. With n=7, six bytes are kept, "semnă",
// and then "…" is added. With n=6, five bytes would cut "ă" in half, so it is dropped and "semn…"
// is left. When n is under 2, the text is cut to n bytes with no ellipsis.
TEST(TruncateTest, Table) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {std::string(38, 'a'), 38, std::string(38, 'a')},
      {std::string(39, 'a'), 38, std::string(37, 'a') + "…"},
      {"", 5, ""},
      {"abc", 1, "a"},
      {"abc", 0, ""},
      {"ab", 2, "ab"},
      {"abc", 2, "a…"},
      {"semnătură", 5, "semn…"},   // "ă" would straddle the cut: left out whole
      {"semnătură", 6, "semn…"},
      {"semnătură", 7, "semnă…"},
      {"ă", 1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate(c.in, c.n), c.want) << c.in << " / " << c.n;
}

// Each C0 control, DEL and C1 control becomes one "?"; a two-byte C1 sequence is also replaced by
// a single "?". Other multi-byte text, such as "ă" and a no-break space, is kept.
TEST(PrintableTest, ControlCharactersNeverReachTheTerminal) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"raport.pdf", "raport.pdf"},
      {"semnătură.pdf", "semnătură.pdf"},
      {"a\x1b[2Jb.pdf", "a?[2Jb.pdf"},
      {"line\nbreak\r\t", "line?break??"},
      {"del\x7f", "del?"},
      {"c1\xc2\x9b" "31m", "c1?31m"},  // CSI as a C1 control
      {"nbsp\xc2\xa0ok", "nbsp\xc2\xa0ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.want) << c.in;
}

// Uptime is rounded to the nearest second. Minutes appear from 60 s and hours from 3600 s, and the
// lower units are then always shown, even when they are zero.
TEST(UptimeTest, Table) {
  struct Case {
    std::chrono::milliseconds d;
    std::string want;
  } cases[] = {
      {0ms, "0s"}, {400ms, "0s"}, {600ms, "1s"}, {59s, "59s"}, {60s, "1m0s"}, {3723s, "1h2m3s"}, {36000s, "10h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatUptime(c.d), c.want) << c.d.count();
}

TEST(DashboardViewTest, EmptyTableWaitsForActivity) {
  Fixture f;
  auto screen = f.Screen();
  EXPECT_TRUE(Has(screen, "Chipkey Sign Service"));
  EXPECT_TRUE(Has(screen, "○ No Token"));
  EXPECT_TRUE(Has(screen, "Listening 127.0.0.1:5184    Uptime 0s    Events 0"));
  EXPECT_TRUE(Has(screen, "(Waiting for signing activity…)"));
  EXPECT_TRUE(Has(screen, "[c] Clear   [q] Quit"));

  // The head's columns start at the fixed offsets of the layout.
  auto lines = f.Lines();
  auto head = std::find_if(lines.begin(), lines.end(), [](auto& l) { return Has(l, "Time"); });
  ASSERT_NE(head, lines.end());
  // The columns are 10 wide for the time, 40 for the document and 24 for the signer. The result
  // column starts at byte 76, right after the "│ " border.
  EXPECT_EQ(head->substr(0, 80), "│ " "Time      " + std::string("Document") + std::string(32, ' ') +
                                                   "Signer" + std::string(18, ' ') + "Re");
  auto rule = *(head + 1);
  size_t dashes = 0;
  // "─" is three bytes in UTF-8, so the search steps by three and counts characters; there must be
  // exactly totalWidth of them.
  for (size_t i = 0; (i = rule.find("─", i)) != std::string::npos; i += 3) ++dashes;
  EXPECT_EQ(dashes, totalWidth);
}

TEST(DashboardViewTest, EveryLineOfTheFrameHasTheSameWidth) {
  Fixture f;
  // The cells are far longer than their columns, yet truncation keeps every line at totalWidth
  // plus 4 columns of border.
  f.dash.Update(signMsg{Event(std::string(80, 'x'), false, std::string(90, 'e'), std::string(50, 's'))});
  auto lines = f.Lines();
  for (const auto& l : lines) EXPECT_EQ(tui::VisibleWidth(l), totalWidth + 4) << l;
}

TEST(DashboardViewTest, RowsShowTimeTruncatedCellsAndOutcome) {
  Fixture f;
  auto ok = Event(std::string(39, 'd'), true, "", std::string(23, 's'));
  // The event's own UTC offset sets the shown time, so +2h turns 22:13:20 into 00:13:20.
  ok.UTCOffset = 2h;  // 1'700'000'000 is 22:13:20 UTC
  f.dash.Update(signMsg{ok});
  f.dash.Update(signMsg{Event("plain.pdf", false, "pkcs11: 0xA0: CKR_PIN_INCORRECT", "")});
  auto screen = f.Screen();
  // 39 document bytes become 37 plus "…", and 23 signer bytes become 21 plus "…". An empty signer
  // leaves its column blank, and the error is cut to fit the result column.
  EXPECT_TRUE(Has(screen, "00:13:20  " + std::string(37, 'd') + "…  " + std::string(21, 's') + "…  ok"));
  EXPECT_TRUE(Has(screen, "22:13:20  plain.pdf" + std::string(31, ' ') + std::string(24, ' ') +
                              "err: pkcs11: 0xA0: CKR_PIN_…"));
  // Failures are red, successes green.
  auto raw = f.dash.View();
  // The raw view colours results with 256-colour codes: 196 for errors and 42 for successes.
  EXPECT_TRUE(Has(raw, "\x1b[38;5;196merr: "));
  EXPECT_TRUE(Has(raw, "\x1b[38;5;42mok"));
}

// Thirty-five events show only the newest 30, doc-6 to doc-35, oldest at the top. With 250 events,
// only the last 200 are kept, from doc-51 on, and the count shows 200.
TEST(DashboardUpdateTest, KeepsTheLast200AndShowsTheLast30) {
  Fixture f;
  f.Add(35);
  auto screen = f.Screen();
  EXPECT_TRUE(Has(screen, "Events 35"));
  EXPECT_FALSE(Has(screen, "doc-5.pdf "));
  EXPECT_TRUE(Has(screen, "doc-6.pdf "));
  EXPECT_TRUE(Has(screen, "doc-35.pdf "));
  EXPECT_LT(screen.find("doc-6.pdf "), screen.find("doc-35.pdf ")) << "oldest first";

  Fixture g;
  g.Add(250);
  ASSERT_EQ(g.dash.events().size(), 200u);
  EXPECT_EQ(g.dash.events().front().Document, "doc-51.pdf");
  EXPECT_EQ(g.dash.events().back().Document, "doc-250.pdf");
  EXPECT_TRUE(Has(g.Screen(), "Events 200"));
}

// Only lowercase "c" clears, and "q" and "ctrl+c" return a QuitMsg among the command's actions.
// Each action is run with a OneShot that is never closed.
TEST(DashboardUpdateTest, Keys) {
  struct Case {
    std::string key;
    bool quits;
    bool clears;
  } cases[] = {
      {"c", false, true}, {"q", true, false}, {"ctrl+c", true, false},
      {"x", false, false}, {"C", false, false}, {"enter", false, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Add(3);
    auto cmd = f.dash.Update(tui::KeyMsg{c.key});
    EXPECT_EQ(f.dash.events().empty(), c.clears) << c.key;
    bool quit = false;
    common::OneShot never;
    for (auto& a : cmd.actions) quit = quit || a(never).type() == typeid(tui::QuitMsg);
    EXPECT_EQ(quit, c.quits) << c.key;
    if (c.clears) {
      EXPECT_TRUE(Has(f.Screen(), "Events 0"));
    }
  }
}

TEST(DashboardUpdateTest, TokenStateAndPolling) {
  Fixture f;
  f.label = "";
  f.connected = true;
  // A poll result updates the status line and sets the next poll's pace.
  auto cmd = f.dash.Update(tokenMsg{true, ""});
  EXPECT_TRUE(Has(f.Screen(), "● Token: Connected"));
  ASSERT_EQ(cmd.actions.size(), 1u);

  f.dash.Update(tokenMsg{true, "SafeNet eToken"});
  EXPECT_TRUE(Has(f.Screen(), "● Token: SafeNet eToken    Listening"));
  f.dash.Update(tokenMsg{false, ""});
  EXPECT_TRUE(Has(f.Screen(), "○ No Token    Listening"));

  EXPECT_EQ(pollInterval(true), 5s);
  EXPECT_EQ(pollInterval(false), 1s);
}

// The fixture polls once when the dashboard is built. Running the action that a result returns
// polls again and yields a tokenMsg with the poll function's current values.
TEST(DashboardUpdateTest, PollCommandAsksTheHandlerAfterItsInterval) {
  Fixture f;  // starts disconnected: the poll comes after 1 s
  EXPECT_EQ(f.polls, 1) << "the initial model asks once";
  f.connected = true;
  f.label = "Token A";
  auto cmd = f.dash.Update(tokenMsg{false, ""});
  ASSERT_EQ(cmd.actions.size(), 1u);
  common::OneShot quitting;
  auto msg = cmd.actions[0](quitting);
  auto* token = std::any_cast<tokenMsg>(&msg);
  ASSERT_NE(token, nullptr);
  EXPECT_TRUE(token->connected);
  EXPECT_EQ(token->label, "Token A");
  EXPECT_EQ(f.polls, 2);

  // Quitting cancels a pending timer without asking the token.
  auto pending = f.dash.Update(tokenMsg{true, "Token A"});
  // Once the OneShot is closed, a pending poll action returns an empty value and never calls the
  // poll function.
  quitting.Close();
  EXPECT_FALSE(pending.actions[0](quitting).has_value());
  EXPECT_EQ(f.polls, 2);
}

TEST(DashboardUpdateTest, TickRedrawsUptimeAndWindowSizeIsRecorded) {
  Fixture f;
  f.now = kStart + 3723s;
  auto cmd = f.dash.Update(tickMsg{f.now});
  // A tick returns one action, the next tick, and the uptime comes from the injected clock: 3723 s
  // shows as 1h2m3s.
  EXPECT_EQ(cmd.actions.size(), 1u) << "a tick re-arms itself";
  EXPECT_TRUE(Has(f.Screen(), "Uptime 1h2m3s"));

  // A window size message only records the size and returns no actions.
  EXPECT_TRUE(f.dash.Update(tui::WindowSizeMsg{120, 40}).empty());
  EXPECT_EQ(f.dash.width(), 120);
  EXPECT_EQ(f.dash.height(), 40);
}

// KeyName names the key at the start of the input and sets used to the bytes it took. A CSI
// sequence it does not know is taken whole as "unknown", ESC followed by a character is "alt+"
// that character, and a two-byte character is taken as one key.
TEST(KeyNameTest, Table) {
  struct Case {
    std::string in;
    std::string name;
    size_t used;
  } cases[] = {
      {"q", "q", 1},        {"c", "c", 1},           {"\x03", "ctrl+c", 1}, {"\r", "enter", 1},
      {"\x1b", "esc", 1},   {"\x1b[A", "up", 3},     {"\x1b[1;5C", "unknown", 6},
      {"ă", "ă", 2},        {"\x7f", "backspace", 1}, {"\x1bq", "alt+q", 2},
  };
  for (const auto& c : cases) {
    size_t used = 0;
    EXPECT_EQ(tui::KeyName(c.in, used), c.name) << c.in;
    EXPECT_EQ(used, c.used) << c.in;
  }
}

}  // namespace
}  // namespace console
