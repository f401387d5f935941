// The dialogs under Qt's offscreen platform, driven by QTest. Each dialog is
// asked for from a thread of its own, as the tray does, while the test's
// main thread (the GUI thread) drives the window; one test makes the call on
// the GUI thread itself.

#include "gui/dialogs.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "common/log.h"
#include "gui/layout.h"
#include "gui/style.h"

// Qt's font database drops some of fontconfig's allocations when it builds
// its font list; LeakSanitizer is told to leave the system library alone.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace gui {
namespace {

using namespace std::chrono_literals;

constexpr int kWaitMs = 10000;  // bound on every wait for a window or an answer

QApplication& App() {
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "gui_dialogs_test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

// The DPI this run is meant to have (the 144 DPI run sets it).
int ExpectedDPI() {
  const char* v = std::getenv("CHIPKEY_GUI_TEST_DPI");
  return v != nullptr ? std::atoi(v) : 96;
}

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    SetTiming(Timing{.ConfirmTimeout = 60s, .ConfirmArmDelay = 0ms});
  }
  void TearDown() override {
    // Nothing may stay open for the next test.
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->isVisible()) ADD_FAILURE() << "window left open: " << w->objectName().toStdString();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // The visible window of the given class name, once it is shown.
  static QWidget* WaitForWindow(const char* name) {
    QWidget* found = nullptr;
    (void)QTest::qWaitFor(
        [&] {
          for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == QLatin1String(name) && w->isVisible()) found = w;
          }
          return found != nullptr;
        },
        kWaitMs);
    return found;
  }

  // Types text as key presses that carry it (QTest::keyClicks only knows
  // ASCII).
  static void Type(QWidget* w, const QString& text) {
    for (const QChar ch : text) {
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
      QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(ch));
      QApplication::sendEvent(w, &press);
      QApplication::sendEvent(w, &release);
    }
  }

  template <class T>
  static T Answer(std::future<T>& f) {
    const bool ready = QTest::qWaitFor([&] { return f.wait_for(0s) == std::future_status::ready; }, kWaitMs);
    EXPECT_TRUE(ready) << "no answer";
    if (!ready) std::abort();  // the dialog thread would outlive the test
    return f.get();
  }

  template <class T>
  static bool StillWaiting(std::future<T>& f) {
    QTest::qWait(30);  // let any wrongly delivered answer arrive
    return f.wait_for(0s) != std::future_status::ready;
  }

  static std::future<std::pair<std::string, bool>> AskPIN(std::string hint = "", bool warn = false) {
    return std::async(std::launch::async, [hint, warn] {
      PINAnswer a = PromptPIN(hint, warn);
      return std::pair<std::string, bool>(std::string(a.PIN.view()), a.OK);
    });
  }

  static std::future<bool> AskConfirm(ConfirmRequest r) {
    return std::async(std::launch::async, [r] { return ConfirmSign(r); });
  }

  static QImage Grab(QWidget* w) { return w->grab().toImage().convertToFormat(QImage::Format_RGB32); }

  // The colour furthest from white inside r (in 1/96 inch), and whether any
  // pixel there is not white.
  static QColor Ink(const QImage& img, const Rect& r, qreal dpr) {
    QColor best = Qt::white;
    int bestDist = 0;
    for (int y = int(r.y * dpr); y < int(r.bottom() * dpr); ++y) {
      for (int x = int(r.x * dpr); x < int(r.right() * dpr); ++x) {
        const QColor c = img.pixelColor(x, y);
        const int d = (255 - c.red()) + (255 - c.green()) + (255 - c.blue());
        if (d > bestDist) bestDist = d, best = c;
      }
    }
    return best;
  }

  // Qt rounds a scaled length to the nearest pixel where integer division
  // would drop the half (491 units at 1.5 are 737 pixels, not 736).
  static void ExpectDeviceSize(QWidget* w, int width, int height, int dpi) {
    const QSize got = Grab(w).size();
    EXPECT_LE(std::abs(got.width() - Scale(width, dpi)), 1) << got.width() << " for " << width;
    EXPECT_LE(std::abs(got.height() - Scale(height, dpi)), 1) << got.height() << " for " << height;
  }

  static int Distance(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
  }
};

TEST_F(DialogTest, PINEnteredAndConfirmedWithEnter) {
  for (const QString& pin : {QStringLiteral("1234"), QStringLiteral("pâine€1 ")}) {
    auto answer = AskPIN();
    QWidget* dlg = WaitForWindow("TindralPinDialog");
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Tindral Zirivov"));
    auto* edit = dlg->findChild<QLineEdit*>("pin");
    ASSERT_NE(edit, nullptr);
    Type(edit, pin);
    EXPECT_EQ(edit->displayText(), QString(pin.size(), QChar(0x25CF)));
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_TRUE(edit->text().isEmpty()) << "the field keeps the PIN";
    const auto [got, ok] = Answer(answer);
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, pin.toStdString());  // neither trimmed nor checked
  }
}

TEST_F(DialogTest, PINEmptyEnterBeepsAndStaysOpenEnterAnywhereConfirms) {
  auto answer = AskPIN();
  QWidget* dlg = WaitForWindow("TindralPinDialog");
  ASSERT_NE(dlg, nullptr);
  auto* edit = dlg->findChild<QLineEdit*>("pin");
  QTest::keyClick(edit, Qt::Key_Enter);
  QTest::mouseClick(dlg->findChild<QPushButton*>("primary"), Qt::LeftButton);
  EXPECT_TRUE(StillWaiting(answer));
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_TRUE(edit->hasFocus() || !dlg->isActiveWindow());
  Type(edit, QStringLiteral("0000"));
  // Enter with the focus on the cancel button still confirms.
  auto* cancel = dlg->findChild<QPushButton*>("secondary");
  cancel->setFocus();
  QTest::keyClick(cancel, Qt::Key_Enter);
  const auto [got, ok] = Answer(answer);
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, "0000");
}

TEST_F(DialogTest, PINCancelledThreeWays) {
  const std::function<void(QWidget*)> ways[] = {
      [](QWidget* d) { QTest::keyClick(d->findChild<QLineEdit*>("pin"), Qt::Key_Escape); },
      [](QWidget* d) { d->close(); },  // the caption's close box
      [](QWidget* d) { QTest::mouseClick(d->findChild<QPushButton*>("secondary"), Qt::LeftButton); },
  };
  for (const auto& cancel : ways) {
    auto answer = AskPIN();
    QWidget* dlg = WaitForWindow("TindralPinDialog");
    ASSERT_NE(dlg, nullptr);
    Type(dlg->findChild<QLineEdit*>("pin"), QStringLiteral("1234"));
    cancel(dlg);
    const auto [got, ok] = Answer(answer);
    EXPECT_FALSE(ok);
    EXPECT_EQ(got, "");
  }
}

TEST_F(DialogTest, PINFieldRefusesThe65thCharacter) {
  auto answer = AskPIN();
  QWidget* dlg = WaitForWindow("TindralPinDialog");
  ASSERT_NE(dlg, nullptr);
  auto* edit = dlg->findChild<QLineEdit*>("pin");
  const std::string typed = std::string(64, '7') + "8";
  Type(edit, QString::fromStdString(typed));
  EXPECT_EQ(edit->text().size(), 64);
  QTest::mouseClick(dlg->findChild<QPushButton*>("primary"), Qt::LeftButton);
  const auto [got, ok] = Answer(answer);
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, std::string(64, '7'));
}

TEST_F(DialogTest, OneDialogOfEachKindAtATime) {
  common::log::Capture log;
  auto pin = AskPIN();
  QWidget* pinDlg = WaitForWindow("TindralPinDialog");
  ASSERT_NE(pinDlg, nullptr);
  // A second PIN dialog is refused at once, without a window.
  const PINAnswer second = PromptPIN("", false);
  EXPECT_FALSE(second.OK);

  auto confirm = AskConfirm(ConfirmRequest{.Documents = {"a.pdf"}});
  QWidget* confirmDlg = WaitForWindow("TindralConfirmDialog");
  ASSERT_NE(confirmDlg, nullptr);
  EXPECT_FALSE(ConfirmSign(ConfirmRequest{.Documents = {"b.pdf"}}));
  EXPECT_FALSE(ConfirmPairing("https://app.tindral.ro", false));

  bool secondOpened = false;
  auto about = std::async(std::launch::async, [] {
    ShowAbout(nullptr, AboutInfo{.Status = "x"});
    return true;
  });
  QWidget* aboutDlg = WaitForWindow("TindralAboutWindow");
  ASSERT_NE(aboutDlg, nullptr);
  ShowAbout([&] { secondOpened = true; }, AboutInfo{});
  EXPECT_FALSE(secondOpened);

  // Each refusal is logged: its caller cannot tell it from a cancel.
  EXPECT_TRUE(log.Contains("[gui] the PIN dialog not shown: one is already open\n")) << log.Text();
  EXPECT_TRUE(log.Contains("[gui] the confirmation dialog not shown: one is already open\n")) << log.Text();
  EXPECT_TRUE(log.Contains("[gui] the about window not shown: one is already open\n")) << log.Text();
  // The three kinds are open together, and the refusals left them alone.
  EXPECT_TRUE(pinDlg->isVisible() && confirmDlg->isVisible() && aboutDlg->isVisible());
  EXPECT_TRUE(StillWaiting(pin));
  EXPECT_TRUE(StillWaiting(confirm));
  Type(pinDlg->findChild<QLineEdit*>("pin"), QStringLiteral("42"));
  QTest::keyClick(pinDlg->findChild<QLineEdit*>("pin"), Qt::Key_Enter);
  EXPECT_EQ(Answer(pin), std::make_pair(std::string("42"), true));
  QTest::mouseClick(confirmDlg->findChild<QPushButton*>("primary"), Qt::LeftButton);
  EXPECT_TRUE(Answer(confirm));
  QTest::keyClick(aboutDlg, Qt::Key_Escape);
  EXPECT_TRUE(Answer(about));

  // Each kind can be opened again once its window is gone.
  auto again = AskPIN();
  QWidget* dlg = WaitForWindow("TindralPinDialog");
  ASSERT_NE(dlg, nullptr);
  QTest::keyClick(dlg, Qt::Key_Escape);
  EXPECT_FALSE(Answer(again).second);
}

TEST_F(DialogTest, CalledOnTheGUIThreadItself) {
  QTimer::singleShot(0, [] {
    QWidget* dlg = WaitForWindow("TindralPinDialog");
    ASSERT_NE(dlg, nullptr);
    Type(dlg->findChild<QLineEdit*>("pin"), QStringLiteral("9876"));
    QTest::keyClick(dlg, Qt::Key_Enter);
  });
  const PINAnswer a = PromptPIN("Token detectat: T1", false);
  EXPECT_TRUE(a.OK);
  EXPECT_EQ(a.PIN.view(), "9876");
}

TEST_F(DialogTest, PINHintColourFollowsTheWarning) {
  struct Case {
    std::string hint;
    bool warn;
    QColor want;  // the hint's ink; white: nothing drawn
  } cases[] = {
      {"Token detectat: T1", false, colGray},
      {"PIN-ul anterior a fost respins. Încercările repetate pot BLOCA tokenul.", true, colWarn},
      {"", true, QColor(Qt::white)},
  };
  for (const auto& c : cases) {
    auto answer = AskPIN(c.hint, c.warn);
    QWidget* dlg = WaitForWindow("TindralPinDialog");
    ASSERT_NE(dlg, nullptr);
    const QImage img = Grab(dlg);
    const QColor ink = Ink(img, pinlayout::kHint, dlg->devicePixelRatioF());
    if (c.want == Qt::white) {
      EXPECT_EQ(ink, QColor(Qt::white)) << "an empty hint draws nothing";
    } else {
      const QColor other = c.warn ? colGray : colWarn;
      EXPECT_LT(Distance(ink, c.want), Distance(ink, other)) << c.hint;
    }
    QTest::keyClick(dlg, Qt::Key_Escape);
    Answer(answer);
  }
}

TEST_F(DialogTest, GeometryAtThisRunsDPI) {
  const int dpi = ExpectedDPI();
  auto pin = AskPIN();
  QWidget* dlg = WaitForWindow("TindralPinDialog");
  ASSERT_NE(dlg, nullptr);
  ASSERT_EQ(qRound(dlg->devicePixelRatioF() * 96), dpi) << "this run is not at the DPI it should be";
  EXPECT_EQ(dlg->size(), QSize(400, 284));
  EXPECT_EQ(Grab(dlg).size(), QSize(Scale(400, dpi), Scale(284, dpi)));  // 600 x 426 at 144
  EXPECT_EQ(dlg->findChild<QLineEdit*>("pin")->geometry(), QRect(38, 128, 324, 22));
  EXPECT_EQ(dlg->findChild<QPushButton*>("primary")->geometry(), QRect(250, 230, 126, 34));
  EXPECT_EQ(dlg->findChild<QPushButton*>("secondary")->geometry(), QRect(150, 230, 88, 34));
  QTest::keyClick(dlg, Qt::Key_Escape);
  Answer(pin);

  ConfirmRequest seven{.Documents = {"1", "2", "3", "4", "5", "6", "7"}};
  auto confirm = AskConfirm(seven);
  dlg = WaitForWindow("TindralConfirmDialog");
  ASSERT_NE(dlg, nullptr);
  ExpectDeviceSize(dlg, 430, 252 + 20 * 5, dpi);
  EXPECT_EQ(dlg->findChild<QPushButton*>("primary")->geometry(), QRect(280, 302, 126, 34));
  EXPECT_TRUE(dlg->windowFlags() & Qt::WindowStaysOnTopHint);
  QTest::keyClick(dlg, Qt::Key_Escape);
  EXPECT_FALSE(Answer(confirm));

  AboutInfo info{.Status = "Activ"};
  for (int i = 0; i < 9; ++i) info.Rows.push_back({"Rând", "valoare"});
  auto about = std::async(std::launch::async, [info] {
    ShowAbout(nullptr, info);
    return true;
  });
  dlg = WaitForWindow("TindralAboutWindow");
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Despre Tindral Zirivov"));
  ExpectDeviceSize(dlg, 460, 491, dpi);
  EXPECT_EQ(dlg->findChild<QPushButton*>("primary")->geometry(), QRect(272, 439, 164, 34));
  EXPECT_FALSE(dlg->windowFlags() & Qt::WindowStaysOnTopHint);
  QTest::keyClick(dlg, Qt::Key_Escape);
  Answer(about);
}

TEST_F(DialogTest, HeaderPixels) {
  auto pin = AskPIN();
  QWidget* dlg = WaitForWindow("TindralPinDialog");
  ASSERT_NE(dlg, nullptr);
  const int dpi = ExpectedDPI();
  const QImage img = Grab(dlg);
  const int w = img.width();
  const int headerBottom = Scale(kHeaderH, dpi);
  // The gradient runs from violet at the left to blue at the right, over
  // the header's full height and no further.
  EXPECT_LE(Distance(img.pixelColor(0, 2), colViolet), 6);
  EXPECT_LE(Distance(img.pixelColor(w - 1, 2), colVioletEnd), 6);
  EXPECT_LE(Distance(img.pixelColor(0, headerBottom - 1), colViolet), 6);
  EXPECT_EQ(img.pixelColor(0, headerBottom), QColor(Qt::white));
  EXPECT_EQ(img.pixelColor(w / 2, headerBottom + 2), QColor(Qt::white));
  // The title is written in white over the gradient: some pixels of its
  // rectangle are (nearly) white, and none of the band above it is.
  int white = 0;
  for (int y = Scale(14, dpi); y < Scale(44, dpi); ++y) {
    for (int x = Scale(24, dpi); x < Scale(200, dpi); ++x) white += Distance(img.pixelColor(x, y), Qt::white) < 30;
  }
  EXPECT_GT(white, 10);
  // The title's face is 20 units high (30 pixels at 144 DPI): its ink, from
  // the top of "T", "d" and "l" to the baseline, spans about three quarters
  // of that.
  int top = -1, bottom = -1;
  for (int y = Scale(10, dpi); y < Scale(46, dpi); ++y) {
    for (int x = Scale(24, dpi); x < Scale(200, dpi); ++x) {
      if (Distance(img.pixelColor(x, y), Qt::white) < 60) {
        if (top < 0) top = y;
        bottom = y;
        break;
      }
    }
  }
  const int inkHeight = bottom - top + 1;
  EXPECT_GE(inkHeight, Scale(12, dpi)) << inkHeight;
  EXPECT_LE(inkHeight, Scale(18, dpi)) << inkHeight;
  for (int x = 0; x < w; ++x) EXPECT_GT(Distance(img.pixelColor(x, 1), Qt::white), 100);
  QTest::keyClick(dlg, Qt::Key_Escape);
  Answer(pin);
}

TEST_F(DialogTest, ConfirmAnsweredOnlyByItsButtonsAndEsc) {
  struct Case {
    const char* how;
    std::function<void(QWidget*)> act;
    bool want;
  } cases[] = {
      {"Semnează", [](QWidget* d) { QTest::mouseClick(d->findChild<QPushButton*>("primary"), Qt::LeftButton); },
       true},
      {"Refuză", [](QWidget* d) { QTest::mouseClick(d->findChild<QPushButton*>("secondary"), Qt::LeftButton); },
       false},
      {"Esc", [](QWidget* d) { QTest::keyClick(d, Qt::Key_Escape); }, false},
      {"close box", [](QWidget* d) { d->close(); }, false},
  };
  for (const auto& c : cases) {
    auto answer = AskConfirm(ConfirmRequest{.Documents = {"a.pdf"}, .Origin = "https://app.tindral.ro"});
    QWidget* dlg = WaitForWindow("TindralConfirmDialog");
    ASSERT_NE(dlg, nullptr) << c.how;
    c.act(dlg);
    EXPECT_EQ(Answer(answer), c.want) << c.how;
  }
}

// Keys go where the window system sends them: to the window's focus
// widget. Whatever is typed at the signing or the pairing dialog, it is
// never approved; the keyboard can only refuse.
TEST_F(DialogTest, ConfirmKeyboardCanOnlyRefuse) {
  const std::function<std::future<bool>()> kinds[] = {
      [] { return AskConfirm(ConfirmRequest{.Documents = {"a.pdf"}, .Origin = "https://app.tindral.ro"}); },
      [] { return std::async(std::launch::async, [] { return ConfirmPairing("https://app.tindral.ro", false); }); },
  };
  for (const auto& ask : kinds) {
    auto answer = ask();
    QWidget* dlg = WaitForWindow("TindralConfirmDialog");
    ASSERT_NE(dlg, nullptr);
    auto* primary = dlg->findChild<QPushButton*>("primary");
    auto* secondary = dlg->findChild<QPushButton*>("secondary");
    EXPECT_EQ(primary->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(dlg->focusWidget(), secondary) << "the focus starts on the refusing button";
    QWindow* win = dlg->windowHandle();
    // Tab and Backtab never bring the approving button into focus.
    for (Qt::Key k : {Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Backtab, Qt::Key_Backtab, Qt::Key_Backtab}) {
      QTest::keyClick(win, k);
      EXPECT_NE(dlg->focusWidget(), primary);
    }
    for (Qt::Key k : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Y, Qt::Key_S, Qt::Key_D, Qt::Key_A}) QTest::keyClick(win, k);
    Type(dlg->focusWidget(), QStringLiteral("Semnează, da"));
    QTest::keyClick(win, Qt::Key_Return, Qt::AltModifier);
    EXPECT_TRUE(StillWaiting(answer));
    // Space presses the focused button, which is "Refuză" / "Renunță".
    QTest::keyClick(win, Qt::Key_Space);
    EXPECT_FALSE(Answer(answer));
  }
}

// A mouse press that began before the dialog was armed does not count when
// it is released after; a press that begins once it is armed does.
TEST_F(DialogTest, ConfirmPressBeforeArmingDoesNotCount) {
  SetTiming(Timing{.ConfirmTimeout = 60s, .ConfirmArmDelay = 300ms});
  auto answer = AskConfirm(ConfirmRequest{.Documents = {"a.pdf"}});
  QWidget* dlg = WaitForWindow("TindralConfirmDialog");
  ASSERT_NE(dlg, nullptr);
  auto* primary = dlg->findChild<QPushButton*>("primary");
  QTest::mousePress(primary, Qt::LeftButton);
  QTest::qWait(600);  // well past the arm delay, with the button held down
  QTest::mouseRelease(primary, Qt::LeftButton);
  EXPECT_TRUE(StillWaiting(answer));
  QTest::mouseClick(primary, Qt::LeftButton);
  EXPECT_TRUE(Answer(answer));
}

TEST_F(DialogTest, ConfirmEnterDoesNothing) {
  auto answer = AskConfirm(ConfirmRequest{.Documents = {"a.pdf"}});
  QWidget* dlg = WaitForWindow("TindralConfirmDialog");
  ASSERT_NE(dlg, nullptr);
  auto* primary = dlg->findChild<QPushButton*>("primary");
  EXPECT_FALSE(primary->autoDefault());
  EXPECT_FALSE(primary->isDefault());
  primary->setFocus();
  QTest::keyClick(primary, Qt::Key_Return);
  QTest::keyClick(primary, Qt::Key_Enter);
  QTest::keyClick(dlg, Qt::Key_Return);
  EXPECT_TRUE(StillWaiting(answer));
  EXPECT_TRUE(dlg->isVisible());
  QTest::mouseClick(dlg->findChild<QPushButton*>("secondary"), Qt::LeftButton);
  EXPECT_FALSE(Answer(answer));
}

TEST_F(DialogTest, ConfirmIgnoresPressesUntilArmed) {
  SetTiming(Timing{.ConfirmTimeout = 60s, .ConfirmArmDelay = 1h});
  auto answer = AskConfirm(ConfirmRequest{.Documents = {"a.pdf"}});
  QWidget* dlg = WaitForWindow("TindralConfirmDialog");
  ASSERT_NE(dlg, nullptr);
  auto* primary = dlg->findChild<QPushButton*>("primary");
  QTest::mouseClick(primary, Qt::LeftButton);
  QTest::keyClick(primary, Qt::Key_Space);
  QTest::mouseClick(dlg->findChild<QPushButton*>("secondary"), Qt::LeftButton);
  EXPECT_TRUE(StillWaiting(answer));
  QTest::keyClick(dlg, Qt::Key_Escape);  // Esc always refuses
  EXPECT_FALSE(Answer(answer));
}

TEST_F(DialogTest, ConfirmTimesOutAsRefused) {
  // The request's own limit, then the settable default (which pairing uses).
  auto own = AskConfirm(ConfirmRequest{.Documents = {"a.pdf"}, .Timeout = 50ms});
  ASSERT_NE(WaitForWindow("TindralConfirmDialog"), nullptr);
  EXPECT_FALSE(Answer(own));

  SetTiming(Timing{.ConfirmTimeout = 50ms, .ConfirmArmDelay = 0ms});
  auto pairing = std::async(std::launch::async, [] { return ConfirmPairing("https://app.tindral.ro", true); });
  QWidget* dlg = WaitForWindow("TindralConfirmDialog");
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(dlg->findChild<QPushButton*>("primary")->text(), QStringLiteral("Conectează"));
  EXPECT_EQ(dlg->findChild<QPushButton*>("secondary")->text(), QStringLiteral("Renunță"));
  EXPECT_FALSE(Answer(pairing));
}

TEST_F(DialogTest, AboutOpenRunsTheActionEnterOnlyCloses) {
  struct Case {
    std::function<void(QWidget*)> act;
    bool opens;
  } cases[] = {
      {[](QWidget* d) { QTest::mouseClick(d->findChild<QPushButton*>("primary"), Qt::LeftButton); }, true},
      {[](QWidget* d) { QTest::keyClick(d, Qt::Key_Return); }, false},
      {[](QWidget* d) { QTest::keyClick(d, Qt::Key_Escape); }, false},
      {[](QWidget* d) { QTest::mouseClick(d->findChild<QPushButton*>("secondary"), Qt::LeftButton); }, false},
  };
  for (const auto& c : cases) {
    std::atomic<int> opened{0};
    AboutInfo info{.Version = "1.9.0", .Status = "Activ, semnarea merge", .Tone = Tone::OK,
                   .Rows = {{"Versiune", "1.9.0"}}, .Note = ""};
    auto done = std::async(std::launch::async, [&] {
      ShowAbout([&] { ++opened; }, info);
      return true;
    });
    QWidget* dlg = WaitForWindow("TindralAboutWindow");
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(dlg->findChild<QPushButton*>("primary")->text(), QStringLiteral("Deschide Tindral"));
    EXPECT_EQ(dlg->findChild<QPushButton*>("secondary")->text(), QStringLiteral("Închide"));
    c.act(dlg);
    Answer(done);
    EXPECT_EQ(opened.load(), c.opens ? 1 : 0);
  }
}

TEST_F(DialogTest, AboutCopiesTheReportToTheClipboard) {
  std::atomic<int> built{0};
  const QString report = QStringLiteral("Tindral Zirivov diagnostics\n  PIN stored: yes\n");
  AboutInfo info{.Status = "Activ", .Report = [&] {
                   ++built;
                   return report.toStdString();
                 }};
  auto done = std::async(std::launch::async, [&] {
    ShowAbout(nullptr, info);
    return true;
  });
  QWidget* dlg = WaitForWindow("TindralAboutWindow");
  ASSERT_NE(dlg, nullptr);
  auto* copy = dlg->findChild<QPushButton*>("copyReport");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->text(), QStringLiteral("Copiază raportul"));
  EXPECT_EQ(built.load(), 0) << "built only when asked for";
  QGuiApplication::clipboard()->clear();
  QTest::mouseClick(copy, Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::clipboard()->text() == report; }, 5000));
  EXPECT_EQ(copy->text(), QStringLiteral("Raport copiat"));
  EXPECT_TRUE(copy->isEnabled());
  EXPECT_EQ(built.load(), 1);
  QTest::keyClick(dlg, Qt::Key_Escape);
  Answer(done);

  // Without a report there is no such button.
  auto plain = std::async(std::launch::async, [&] {
    ShowAbout(nullptr, AboutInfo{.Status = "Activ"});
    return true;
  });
  dlg = WaitForWindow("TindralAboutWindow");
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(dlg->findChild<QPushButton*>("copyReport"), nullptr);
  QTest::keyClick(dlg, Qt::Key_Escape);
  Answer(plain);
}

TEST_F(DialogTest, AboutStatusDotTakesTheTone) {
  struct Case {
    Tone tone;
    QColor want;
  } cases[] = {{Tone::OK, colOK}, {Tone::Warn, colWarn}, {Tone::Err, colErr}};
  for (const auto& c : cases) {
    auto done = std::async(std::launch::async, [&] {
      ShowAbout(nullptr, AboutInfo{.Status = "Stare", .Tone = c.tone});
      return true;
    });
    QWidget* dlg = WaitForWindow("TindralAboutWindow");
    ASSERT_NE(dlg, nullptr);
    const qreal dpr = dlg->devicePixelRatioF();
    const QColor centre = Grab(dlg).pixelColor(int(29 * dpr), int(105 * dpr));
    EXPECT_LE(Distance(centre, c.want), 6);
    QTest::keyClick(dlg, Qt::Key_Escape);
    Answer(done);
  }
}

TEST_F(DialogTest, MessageBoxesShowPlainText) {
  struct Case {
    void (*show)(std::string_view);
    QMessageBox::Icon icon;
  } cases[] = {{ErrorBox, QMessageBox::Critical}, {InfoBox, QMessageBox::Information}};
  const std::string text = "Nu s-a putut stoca PIN-ul: <b>disc</b> plin";
  for (const auto& c : cases) {
    auto done = std::async(std::launch::async, [&] {
      c.show(text);
      return true;
    });
    auto* box = qobject_cast<QMessageBox*>(WaitForWindow("TindralMessageBox"));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Tindral Zirivov"));
    EXPECT_EQ(box->icon(), c.icon);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->text().toStdString(), text);
    QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    Answer(done);
  }
}

// When the program quits, a caller waiting on another thread gets the
// negative answer instead of waiting forever.
TEST_F(DialogTest, QuittingAnswersOpenDialogs) {
  auto pin = AskPIN();
  auto confirm = AskConfirm(ConfirmRequest{.Documents = {"a.pdf"}});
  ASSERT_NE(WaitForWindow("TindralPinDialog"), nullptr);
  ASSERT_NE(WaitForWindow("TindralConfirmDialog"), nullptr);
  QTimer::singleShot(0, &App(), &QCoreApplication::quit);
  App().exec();
  EXPECT_FALSE(Answer(pin).second);
  EXPECT_FALSE(Answer(confirm));
}

// What assistive technology finds in the windows: Qt's accessibility
// interface, walked from the window down, as a screen reader walks it.
// Each table lists, in reading order, what must be read; every control and
// text in the tree must have a name.

// One node of the tree.
struct Node {
  QAccessible::Role role;
  QString name, description, value;
  QAccessible::State state;
};

// A node that must be found; the description is checked when given.
struct Read {
  QAccessible::Role role;
  QString name;
  QString description = {};
};

std::ostream& operator<<(std::ostream& os, const Read& r) {
  return os << "role " << int(r.role) << " \"" << r.name.toStdString() << "\" (" << r.description.toStdString() << ")";
}

std::vector<Node> AccessibleTree(QWidget* window) {
  std::vector<Node> out;
  std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* i) {
    if (i == nullptr || !i->isValid()) return;
    out.push_back({i->role(), i->text(QAccessible::Name), i->text(QAccessible::Description),
                   i->text(QAccessible::Value), i->state()});
    for (int c = 0; c < i->childCount(); ++c) walk(i->child(c));
  };
  walk(QAccessible::queryAccessibleInterface(window));
  return out;
}

std::string Dump(const std::vector<Node>& tree) {
  std::string s;
  for (const Node& n : tree) {
    s += "  role " + std::to_string(int(n.role)) + " \"" + n.name.toStdString() + "\" (" +
         n.description.toStdString() + ")" + (n.state.invisible ? " invisible" : "") + "\n";
  }
  return s;
}

// The tree holds the wanted nodes in this order (others may come between),
// and every visible control or text in it is named.
void ExpectReads(QWidget* window, const std::vector<Read>& want) {
  const std::vector<Node> tree = AccessibleTree(window);
  size_t at = 0;
  for (const Read& r : want) {
    const auto it = std::find_if(tree.begin() + at, tree.end(), [&](const Node& n) {
      return n.role == r.role && n.name == r.name && (r.description.isEmpty() || n.description == r.description);
    });
    if (it == tree.end()) {
      ADD_FAILURE() << "not read (in this order): " << r << "\nthe tree:\n" << Dump(tree);
      return;
    }
    at = size_t(it - tree.begin()) + 1;
  }
  for (const Node& n : tree) {
    const bool readable = n.role == QAccessible::PushButton || n.role == QAccessible::EditableText ||
                          n.role == QAccessible::StaticText || n.role == QAccessible::Graphic;
    if (readable && !n.state.invisible && n.name.trimmed().isEmpty()) {
      ADD_FAILURE() << "unnamed control or text, role " << int(n.role) << "\nthe tree:\n" << Dump(tree);
    }
  }
}

// The accessible names of the widgets that Tab gives the focus to, n times.
std::vector<QString> TabStops(QWidget* window, size_t n) {
  std::vector<QString> seen;
  for (size_t i = 0; i < n; ++i) {
    QTest::keyClick(window->windowHandle(), Qt::Key_Tab);
    QWidget* f = window->focusWidget();
    QAccessibleInterface* a = f != nullptr ? QAccessible::queryAccessibleInterface(f) : nullptr;
    seen.push_back(a != nullptr ? a->text(QAccessible::Name) : QStringLiteral("<no focus>"));
  }
  return seen;
}

// Tab goes round exactly these stops, in this order (from wherever the
// focus starts).
void ExpectTabRound(QWidget* window, std::vector<QString> want) {
  std::vector<QString> seen = TabStops(window, 2 * want.size());
  const auto first = std::find(seen.begin(), seen.end(), want.front());
  ASSERT_NE(first, seen.end()) << want.front().toStdString() << " never takes the focus";
  std::vector<QString> round(first, first + std::ptrdiff_t(want.size()));
  std::vector<std::string> got, wanted;
  for (const QString& s : round) got.push_back(s.toStdString());
  for (const QString& s : want) wanted.push_back(s.toStdString());
  EXPECT_EQ(got, wanted);
}

const QString kPINNote = QStringLiteral(
    "PIN-ul se stochează criptat pe acest calculator. Fiecare semnătură cere aprobarea ta de pe telefon.");

TEST_F(DialogTest, PINDialogReadByAssistiveTechnology) {
  struct Case {
    std::string hint;
    bool warn;
    std::vector<Read> want;
  } cases[] = {
      {"Token detectat: T1",
       false,
       {{QAccessible::Dialog, "Tindral Zirivov", "Deblocare token de semnare"},
        {QAccessible::StaticText, "PIN-ul tokenului"},
        // The field is named by its label and described by the hint.
        {QAccessible::EditableText, "PIN-ul tokenului", "Token detectat: T1"},
        {QAccessible::StaticText, "Token detectat: T1"},
        {QAccessible::StaticText, kPINNote},
        {QAccessible::PushButton, "Deblochează"},
        {QAccessible::PushButton, "Renunță"}}},
      {"PIN-ul anterior a fost respins. Încercările repetate pot BLOCA tokenul. Token detectat: Semnătură "
       "calificată T1",
       true,
       {{QAccessible::EditableText, "PIN-ul tokenului",
         "PIN-ul anterior a fost respins. Încercările repetate pot BLOCA tokenul. Token detectat: Semnătură "
         "calificată T1"},
        // Read whole, although the screen cuts it at the field's width.
        {QAccessible::StaticText,
         "PIN-ul anterior a fost respins. Încercările repetate pot BLOCA tokenul. Token detectat: Semnătură "
         "calificată T1"}}},
      {"", false, {{QAccessible::EditableText, "PIN-ul tokenului"}, {QAccessible::StaticText, kPINNote}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hint);
    auto answer = AskPIN(c.hint, c.warn);
    QWidget* dlg = WaitForWindow("TindralPinDialog");
    ASSERT_NE(dlg, nullptr);
    ExpectReads(dlg, c.want);
    auto* edit = dlg->findChild<QLineEdit*>("pin");
    QAccessibleInterface* field = QAccessible::queryAccessibleInterface(edit);
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->state().passwordEdit);
    // What is typed is never read out: only the mask characters are.
    Type(edit, QStringLiteral("4711"));
    for (const Node& n : AccessibleTree(dlg)) {
      EXPECT_FALSE(n.name.contains("4711") || n.value.contains("4711") || n.description.contains("4711"));
    }
    if (QAccessibleTextInterface* text = field->textInterface()) {
      EXPECT_FALSE(text->text(0, text->characterCount()).contains("4711"));
    }
    // Tab reaches the field and both buttons; Esc cancels.
    ExpectTabRound(dlg, {"PIN-ul tokenului", "Deblochează", "Renunță"});
    QTest::keyClick(dlg->windowHandle(), Qt::Key_Escape);
    EXPECT_FALSE(Answer(answer).second);
  }
}

TEST_F(DialogTest, ConfirmDialogReadByAssistiveTechnology) {
  struct Case {
    const char* what;
    std::function<std::future<bool>()> ask;
    std::vector<Read> want;
  } cases[] = {
      {"one document",
       [] {
         return AskConfirm(ConfirmRequest{
             .Documents = {"contract.pdf"}, .Origin = "https://app.tindral.ro", .Signer = "Ion Popescu"});
       },
       {{QAccessible::Dialog, "Tindral Zirivov", "Confirmi semnarea?"},
        {QAccessible::StaticText, "Se cere semnătura ta calificată pentru:"},
        {QAccessible::StaticText, "• contract.pdf"},
        {QAccessible::StaticText, "Cerere de la: https://app.tindral.ro"},
        {QAccessible::StaticText, "Se semnează ca Ion Popescu. Dacă nu tu ai cerut-o, refuză."},
        {QAccessible::PushButton, "Semnează"},
        {QAccessible::PushButton, "Refuză"}}},
      {"seven documents, names a page chose",
       [] {
         return AskConfirm(ConfirmRequest{.Documents = {"R&D <b>plan</b>.pdf", "factura\u202Efdp.exe", "3", "4", "5",
                                                        "6", "7"}});
       },
       // The count, each name as the screen shows it (an "&" kept, markup
       // and a direction override spelled out), and the rest counted.
       {{QAccessible::StaticText, "Se cere semnătura ta calificată pentru 7 documente:"},
        {QAccessible::StaticText, "• R&D <b>plan</b>.pdf"},
        {QAccessible::StaticText, "• factura<U+202E>fdp.exe"},
        {QAccessible::StaticText, "• 3"},
        {QAccessible::StaticText, "• 4"},
        {QAccessible::StaticText, "• și încă 3 documente"},
        {QAccessible::StaticText, "Cerere de la: un program de pe acest calculator"},
        {QAccessible::StaticText,
         "Semnătura se aplică pe tokenul din acest calculator. Dacă nu tu ai cerut-o, refuză."}}},
      {"pairing that replaces another",
       [] { return std::async(std::launch::async, [] { return ConfirmPairing("https://alta.ro", true); }); },
       {{QAccessible::Dialog, "Tindral Zirivov", "Conectare sigură la firmă"},
        {QAccessible::StaticText, "Conectezi acest profil Windows la:"},
        {QAccessible::StaticText, "https://alta.ro"},
        {QAccessible::StaticText, "Certificatul rămâne pe acest calculator."},
        {QAccessible::StaticText,
         "Acest profil este legat de altă firmă. Continuarea o deconectează; pentru două firme folosește alt "
         "profil Windows."},
        {QAccessible::PushButton, "Conectează"},
        {QAccessible::PushButton, "Renunță"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = c.ask();
    QWidget* dlg = WaitForWindow("TindralConfirmDialog");
    ASSERT_NE(dlg, nullptr);
    ExpectReads(dlg, c.want);
    // The approving button is read, but is no keyboard stop: Tab stays on
    // the refusing one, and Esc refuses.
    QAccessibleInterface* primary = QAccessible::queryAccessibleInterface(dlg->findChild<QPushButton*>("primary"));
    QAccessibleInterface* secondary =
        QAccessible::queryAccessibleInterface(dlg->findChild<QPushButton*>("secondary"));
    EXPECT_FALSE(primary->state().focusable);
    EXPECT_TRUE(secondary->state().focusable);
    ExpectTabRound(dlg, {secondary->text(QAccessible::Name)});
    QTest::keyClick(dlg->windowHandle(), Qt::Key_Escape);
    EXPECT_FALSE(Answer(answer));
  }
}

// A screen reader's "press" on the approving button is a press like the
// mouse's: it counts only once the dialog is armed.
TEST_F(DialogTest, ConfirmPressedByAssistiveTechnologyOnlyOnceArmed) {
  SetTiming(Timing{.ConfirmTimeout = 60s, .ConfirmArmDelay = 400ms});
  auto answer = AskConfirm(ConfirmRequest{.Documents = {"a.pdf"}});
  QWidget* dlg = WaitForWindow("TindralConfirmDialog");
  ASSERT_NE(dlg, nullptr);
  QAccessibleInterface* primary = QAccessible::queryAccessibleInterface(dlg->findChild<QPushButton*>("primary"));
  QAccessibleActionInterface* action = primary->actionInterface();
  ASSERT_NE(action, nullptr);
  ASSERT_TRUE(action->actionNames().contains(QAccessibleActionInterface::pressAction()));
  action->doAction(QAccessibleActionInterface::pressAction());
  QTest::qWait(200);  // the press is animated: it clicks a moment later
  ASSERT_TRUE(StillWaiting(answer));
  QTest::qWait(400);
  action->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_TRUE(Answer(answer));
}

TEST_F(DialogTest, AboutWindowReadByAssistiveTechnology) {
  const std::string longValue =
      "Semnătură calificată pentru Societatea Comercială Exemplu Foarte Lungă SRL, București";
  struct Case {
    const char* what;
    AboutInfo info;
    std::vector<Read> want;
    std::vector<QString> tabStops;
  } cases[] = {
      {"rows, note and report",
       AboutInfo{.Status = "Activ, semnarea merge",
                 .Tone = Tone::OK,
                 .Rows = {{"Versiune", "1.9.0"}, {"Certificat", longValue}},
                 .Note = "Agentul rulează în zona de notificare.",
                 .Report = [] { return std::string("raport"); }},
       {{QAccessible::Dialog, "Despre Tindral Zirivov",
         "Zirivov cu certificat calificat, de aici sau de la distanță"},
        {QAccessible::StaticText, "Activ, semnarea merge"},
        {QAccessible::StaticText, "Versiune"},
        {QAccessible::StaticText, "1.9.0"},
        {QAccessible::StaticText, "Certificat"},
        // Read whole, although the screen ends it in "…".
        {QAccessible::StaticText, QString::fromStdString(longValue)},
        {QAccessible::StaticText, "Agentul rulează în zona de notificare."},
        {QAccessible::PushButton, "Deschide Tindral"},
        {QAccessible::PushButton, "Închide"},
        {QAccessible::PushButton, "Copiază raportul"}},
       {"Deschide Tindral", "Închide", "Copiază raportul"}},
      {"no rows, no note, no report",
       AboutInfo{.Status = "Tokenul nu este conectat", .Tone = Tone::Err},
       {{QAccessible::StaticText, "Tokenul nu este conectat"},
        {QAccessible::PushButton, "Deschide Tindral"},
        {QAccessible::PushButton, "Închide"}},
       {"Deschide Tindral", "Închide"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto done = std::async(std::launch::async, [&] {
      ShowAbout(nullptr, c.info);
      return true;
    });
    QWidget* dlg = WaitForWindow("TindralAboutWindow");
    ASSERT_NE(dlg, nullptr);
    ExpectReads(dlg, c.want);
    ExpectTabRound(dlg, c.tabStops);
    QTest::keyClick(dlg->windowHandle(), Qt::Key_Escape);
    Answer(done);
  }
}

TEST_F(DialogTest, MessageBoxesReadByAssistiveTechnology) {
  const QString text = QStringLiteral("Nu s-a putut stoca PIN-ul: R&D <b>disc</b> plin");
  struct Case {
    void (*show)(std::string_view);
    const char* picture;
    Qt::Key close;
  } cases[] = {{ErrorBox, "Eroare", Qt::Key_Escape}, {InfoBox, "Informație", Qt::Key_Return}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.picture);
    auto done = std::async(std::launch::async, [&] {
      c.show(text.toStdString());
      return true;
    });
    QWidget* box = WaitForWindow("TindralMessageBox");
    ASSERT_NE(box, nullptr);
    ExpectReads(box, {{QAccessible::AlertMessage, "Tindral Zirivov"},
                      {QAccessible::Graphic, QString::fromUtf8(c.picture)},
                      {QAccessible::StaticText, text},
                      {QAccessible::PushButton, "OK"}});
    ExpectTabRound(box, {"OK"});
    // Both Enter and Esc close the box.
    QTest::keyClick(box->windowHandle(), c.close);
    Answer(done);
  }
}

}  // namespace
}  // namespace gui
