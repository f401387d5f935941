// The tray's Qt front end under the offscreen platform: the menu as built,
// changes from other threads, clicks, the icons' pixels, and the command
// line.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/chipkey-tray/entry.h"
#include "cmd/chipkey-tray/icons.h"
#include "cmd/chipkey-tray/qt_tray.h"

namespace tray {
namespace {

// toStdString yields UTF-8, so expectations can compare with UTF-8 literals that carry diacritics.
std::string S(const QString& q) { return q.toStdString(); }

// The first argument that exactly matches a known word, bare or with one -, / or -- prefix,
// decides: --verbose /unlock about gives Unlock because --verbose matches nothing and /unlock
// comes before about.
TEST(InvocationTest, FirstMatchingArgumentDecides) {
  struct Case {
    std::vector<std::string> args;
    Invocation want;
  };
  const Case cases[] = {
      {{}, Invocation::Agent},
      {{"about"}, Invocation::About},
      {{"-about"}, Invocation::About},
      {{"/about"}, Invocation::About},
      {{"--about"}, Invocation::About},
      {{"unlock"}, Invocation::Unlock},
      {{"-unlock"}, Invocation::Unlock},
      {{"/unlock"}, Invocation::Unlock},
      {{"--unlock"}, Invocation::Unlock},
      {{"--verbose", "/unlock", "about"}, Invocation::Unlock},
      {{"x", "about", "unlock"}, Invocation::About},
      // Exact and case-sensitive.
      {{"About", "UNLOCK", "---about", "//unlock", "about ", "-about=1", "aboutx"}, Invocation::Agent},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseInvocation(c.args), c.want) << ::testing::PrintToString(c.args);
  }
}

// Each & is doubled so Qt shows it instead of taking it as a mnemonic: &&x& becomes &&&&x&&, the
// two leading ones turning into four and the trailing one into two.
TEST(MenuTitleTest, AmpersandsAreShownNotTakenAsMnemonics) {
  EXPECT_EQ(EscapeMenuTitle("Token: Popescu & Fiii"), "Token: Popescu && Fiii");
  EXPECT_EQ(EscapeMenuTitle("&&x&"), "&&&&x&&");
  EXPECT_EQ(EscapeMenuTitle("Stare: pornire..."), "Stare: pornire...");
}

class TrayTest : public ::testing::Test {
 protected:
  // argc and argv are static because QApplication keeps references to them for its whole life; the
  // offscreen platform is set before construction so the suite runs without a display.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "frontend_test";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = new QApplication(argc, argv);
  }
  // Lets queued changes reach the widgets.
  static void Pump() {
    // Several passes also deliver events posted by handlers that ran in an earlier pass.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
  }
  static QApplication* app_;
};
QApplication* TrayTest::app_ = nullptr;

TEST_F(TrayTest, MenuHasItsItemsInOrderWithTextsTooltipsAndInitialStates) {
  QtTray tray(MenuActions{});
  struct Row {
    const char* title;  // "" for a separator
    const char* tooltip;
    bool enabled;
  };
  // Rows follow the menu's order; an empty title marks a separator and an empty tooltip skips the
  // tooltip check.
  const Row want[] = {
      {"Tindral Zirivov v1.9.0", "", false},
      {"Stare: pornire...", "", false},
      {"Token: se verifică...", "", false},
      {"", "", true},
      {"Deblochează token...", "Introdu PIN-ul (o singură dată)", true},
      {"Blochează", "Oprește semnarea automată și uită PIN-ul", true},
      {"Repornește agentul", "Reconectează tunelul și tokenul", true},
      {"", "", true},
      {"Deschide Tindral", "Deschide firma conectată", true},
      {"Despre", "Informații despre agent", true},
      {"", "", true},
      {"Ieșire", "Oprește agentul de semnare", true},
  };
  QList<QAction*> got = tray.Menu()->actions();
  // Asserted first so the loop below cannot index past the actions.
  ASSERT_EQ(got.size(), static_cast<qsizetype>(std::size(want)));
  for (size_t i = 0; i < std::size(want); ++i) {
    QAction* a = got[static_cast<qsizetype>(i)];
    SCOPED_TRACE(i);
    if (*want[i].title == '\0') {
      EXPECT_TRUE(a->isSeparator());
      continue;
    }
    EXPECT_EQ(S(a->text()), want[i].title);
    // Qt gives the text as tooltip when none is set.
    if (*want[i].tooltip != '\0') {
      EXPECT_EQ(S(a->toolTip()), want[i].tooltip);
    }
    EXPECT_EQ(a->isEnabled(), want[i].enabled);
  }
  EXPECT_TRUE(tray.Menu()->toolTipsVisible());
  EXPECT_EQ(S(tray.TrayIcon()->toolTip()), "Tindral Zirivov v1.9.0");
  EXPECT_EQ(tray.CurrentIcon(), Icon::Base);
  EXPECT_EQ(tray.TrayIcon()->contextMenu(), tray.Menu());
}

// The supervisor draws from its own threads; the changes land on the GUI
// thread, in order.
TEST_F(TrayTest, ChangesFromAnotherThreadReachTheMenu) {
  QtTray tray(MenuActions{});
  std::thread t([&] {
    tray.SetTitle(MenuItem::Status, "Stare: Se conectează...");
    tray.SetTitle(MenuItem::Token, "Token: Popescu & Fiii");
    tray.SetTitle(MenuItem::Restart, "Reîncearcă o singură dată");
    tray.SetEnabled(MenuItem::Unlock, false);
    tray.SetEnabled(MenuItem::Lock, false);
    tray.SetEnabled(MenuItem::Lock, true);
    tray.SetIcon(Icon::Warn);
    tray.SetIcon(Icon::OK);
    tray.SetTooltip("Tindral Zirivov: activ");
  });
  t.join();
  Pump();
  QList<QAction*> a = tray.Menu()->actions();
  // Indices follow the layout checked above: 1 status, 2 token, 4 unlock, 5 lock, 6 restart. Lock
  // was disabled and then enabled, and the icon went Warn then OK, so only the last change to each
  // must be in effect.
  EXPECT_EQ(S(a[1]->text()), "Stare: Se conectează...");
  EXPECT_EQ(S(a[2]->text()), "Token: Popescu && Fiii");
  EXPECT_EQ(S(a[6]->text()), "Reîncearcă o singură dată");
  EXPECT_FALSE(a[4]->isEnabled());
  EXPECT_TRUE(a[5]->isEnabled());
  EXPECT_EQ(tray.CurrentIcon(), Icon::OK);
  EXPECT_EQ(S(tray.TrayIcon()->toolTip()), "Tindral Zirivov: activ");
}

TEST_F(TrayTest, ChangesAfterTheTrayIsGoneAreDropped) {
  auto tray = std::make_unique<QtTray>(MenuActions{});
  std::thread t([&] { tray->SetIcon(Icon::Err); });
  t.join();
  // Passes if pumping does not crash on a change queued for a tray that was already destroyed.
  tray.reset();  // the queued change dies with the menu
  Pump();
}

TEST_F(TrayTest, EachItemRunsItsOwnAction) {
  std::vector<std::string> ran;
  MenuActions acts;
  acts.Unlock = [&] { ran.push_back("unlock"); };
  acts.Lock = [&] { ran.push_back("lock"); };
  acts.Restart = [&] { ran.push_back("restart"); };
  acts.Open = [&] { ran.push_back("open"); };
  acts.About = [&] { ran.push_back("about"); };
  acts.Quit = [&] { ran.push_back("quit"); };
  QtTray tray(std::move(acts));
  for (QAction* a : tray.Menu()->actions()) {
    // The three header rows start disabled and are skipped, so the six actions are triggered in
    // menu order.
    if (!a->isSeparator() && a->isEnabled()) a->trigger();
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"unlock", "lock", "restart", "open", "about", "quit"}));
}

// Without a tray host (the offscreen platform has none) the icon cannot be
// shown, and nothing else breaks.
TEST_F(TrayTest, NoTrayHostIsReportedNotFatal) {
  QtTray tray(MenuActions{});
  // Show returns false with no tray host, yet CurrentIcon still follows SetIcon.
  EXPECT_FALSE(tray.Show());
  tray.SetIcon(Icon::Err);
  Pump();
  EXPECT_EQ(tray.CurrentIcon(), Icon::Err);
}

// Takes fractions of width and height, so one probe position works at every icon size.
QColor At(const QImage& img, double fx, double fy) {
  return img.pixelColor(static_cast<int>(fx * img.width()), static_cast<int>(fy * img.height()));
}

TEST_F(TrayTest, IconsShowTheMarkWithTheirDotAtEverySize) {
  struct Case {
    Icon icon;
    QColor dot;  // invalid: no dot
  };
  const Case cases[] = {{Icon::Base, QColor()},
                        {Icon::OK, QColor(15, 157, 110)},
                        {Icon::Warn, QColor(245, 166, 35)},
                        {Icon::Err, QColor(225, 29, 72)}};
  const QColor navy(22, 33, 82);
  // Each channel must be within 24 of the reference and the pixel mostly opaque, which tolerates
  // antialiasing and scaling.
  auto near = [](const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 &&
           std::abs(a.blue() - b.blue()) < 24 && a.alpha() > 200;
  };
  for (const Case& c : cases) {
    for (int size : kIconSizes) {
      SCOPED_TRACE(std::to_string(size) + " " + std::string(IconName(c.icon)));
      QImage img = IconImage(c.icon, size);
      ASSERT_EQ(img.size(), QSize(size, size));
      EXPECT_TRUE(img.hasAlphaChannel());
      EXPECT_EQ(At(img, 0, 0).alpha(), 0) << "the corner outside the rounded square is clear";
      EXPECT_TRUE(near(At(img, 0.2, 0.5), navy)) << "navy square";
      // The dot's centre has its colour; without a dot, none of the three.
      QColor centre = At(img, 196.0 / 256, 196.0 / 256);
      if (c.dot.isValid()) {
        EXPECT_TRUE(near(centre, c.dot)) << centre.name().toStdString();
      } else {
        // For the icon without a dot, the centre must match none of the three dot colours.
        for (const Case& other : cases) {
          if (!other.dot.isValid()) continue;
          EXPECT_FALSE(near(centre, other.dot)) << centre.name().toStdString();
        }
      }
    }
    // The mark itself (white nib, orange stroke) is there at the largest size.
    QImage big = IconImage(c.icon, 256);
    // Of the 65536 pixels, over 3000 white (about 4.6%) and over 1500 orange (about 2.3%) are
    // required.
    int white = 0, orange = 0;
    for (int y = 0; y < 256; ++y) {
      for (int x = 0; x < 256; ++x) {
        QColor p = big.pixelColor(x, y);
        if (p.red() > 240 && p.green() > 240 && p.blue() > 240) ++white;
        if (p.red() > 230 && p.green() > 110 && p.green() < 160 && p.blue() < 60) ++orange;
      }
    }
    EXPECT_GT(white, 3000);
    EXPECT_GT(orange, 1500);
  }
  QIcon icon = MakeIcon(Icon::OK);
  // The icon carries one pixmap for each entry of kIconSizes.
  EXPECT_EQ(icon.availableSizes().size(), static_cast<qsizetype>(std::size(kIconSizes)));
}

}  // namespace
}  // namespace tray
