// The confirmation dialog for local signing and for pairing: topmost, on a
// time limit, approved only by a mouse press on its own button that began
// once the dialog had been on screen for a moment. The keyboard can only
// refuse.

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <mutex>

#include "gui/dialogs.h"
#include "gui/layout.h"
#include "gui/runner.h"
#include "gui/style.h"
#include "gui/text.h"

namespace gui {
namespace {

std::atomic<bool> confirmBusy{false};

std::mutex timingMu;  // guards timing
Timing timing;

class ConfirmDialog : public QDialog {
 public:
  ConfirmDialog(ConfirmTexts texts, bool pairing, std::chrono::milliseconds timeout, Timing t)
      : c_(std::move(texts)), layout_(c_.Lines.size()), armDelay_(t.ConfirmArmDelay) {
    SetUpWindow(this, "TindralConfirmDialog", QString::fromUtf8(kTitle), ConfirmLayout::kWidth, layout_.height(),
                true);
    // The texts are children in reading order, so a screen reader reads the
    // request as the screen shows it: what, how many, from where, as whom.
    setAccessibleDescription(Q(c_.Subtitle));
    const QFont label = MakeFont(13, 600), small = MakeFont(11, 400);
    new PaintedText(Q(c_.Intro), layout_.intro(), label, colNavy, TextMode::Line, this);
    // Signing lists names in the small face; pairing shows its one origin
    // line as large as the intro.
    for (size_t i = 0; i < c_.Lines.size(); ++i) {
      new PaintedText(Q(c_.Lines[i]), layout_.line(static_cast<int>(i)), pairing ? label : small, colNavy,
                      TextMode::Line, this);
    }
    new PaintedText(Q(c_.Origin), layout_.origin(), small, colGray, TextMode::Line, this);
    new PaintedText(Q(c_.Note), layout_.note(), small, colGray, TextMode::Wrap, this);
    primary_ = new PaintedButton(Q(c_.OK), true, layout_.primary(), this);
    secondary_ = new PaintedButton(Q(c_.Cancel), false, layout_.secondary(), this);
    // A focused button is pressed by Space, so the approving one never takes
    // the focus: a key meant for another window lands on "Refuză" at worst.
    // It stays in the accessibility tree with its name; a screen reader's
    // "press" on it is a press like the mouse's, counted only once armed.
    primary_->setFocusPolicy(Qt::NoFocus);
    setFocusProxy(secondary_);
    connect(primary_, &QPushButton::pressed, this, [this] { primaryPressedAt_ = Clock::now(); });
    connect(secondary_, &QPushButton::pressed, this, [this] { secondaryPressedAt_ = Clock::now(); });
    connect(primary_, &QPushButton::clicked, this, [this] {
      if (Counts(primaryPressedAt_)) accept();
    });
    connect(secondary_, &QPushButton::clicked, this, [this] {
      if (Counts(secondaryPressedAt_)) reject();
    });
    const auto limit = timeout.count() > 0 ? timeout : t.ConfirmTimeout;
    // Counted from the window's creation; user activity does not extend it.
    QTimer::singleShot(limit, this, [this] { reject(); });
    Rearm();
  }

 protected:
  void showEvent(QShowEvent* e) override {
    QDialog::showEvent(e);
    Rearm();
    QApplication::alert(this);
    secondary_->setFocus();
  }

  // Coming back to the front restarts the delay as well: the user may have
  // been typing elsewhere when the window was activated.
  void changeEvent(QEvent* e) override {
    if (e->type() == QEvent::ActivationChange && isActiveWindow()) Rearm();
    QDialog::changeEvent(e);
  }

  // Esc refuses. Enter does nothing: it is the key most likely meant for
  // another window, and no button here is a default button.
  void keyPressEvent(QKeyEvent* e) override {
    switch (e->key()) {
      case Qt::Key_Escape:
        reject();
        return;
      case Qt::Key_Return:
      case Qt::Key_Enter:
        e->accept();
        return;
      default:
        QWidget::keyPressEvent(e);
    }
  }

  // The texts and the buttons paint themselves.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    PaintHeader(p, ConfirmLayout::kWidth, Q(c_.Subtitle));
  }

 private:
  using Clock = std::chrono::steady_clock;
  void Rearm() { armedAt_ = Clock::now() + armDelay_; }
  // A click ends a press: it counts only when the press itself began after
  // the dialog was armed (and was not re-armed since), so a button held down
  // from before the window appeared cannot answer it on release.
  bool Counts(Clock::time_point pressedAt) const { return pressedAt >= armedAt_ && Clock::now() >= armedAt_; }

  ConfirmTexts c_;
  ConfirmLayout layout_;
  std::chrono::milliseconds armDelay_;
  Clock::time_point armedAt_;
  Clock::time_point primaryPressedAt_{}, secondaryPressedAt_{};
  PaintedButton* primary_ = nullptr;
  PaintedButton* secondary_ = nullptr;
};

bool Run(ConfirmTexts texts, bool pairing, std::chrono::milliseconds timeout) {
  const Timing t = CurrentTiming();
  return RunDialog<bool, ConfirmDialog>(
      &confirmBusy, "the confirmation dialog",
      [texts = std::move(texts), pairing, timeout, t] { return new ConfirmDialog(texts, pairing, timeout, t); },
      [](ConfirmDialog* d) { return d->result() == QDialog::Accepted; });
}

}  // namespace

void SetTiming(const Timing& t) {
  std::lock_guard lock(timingMu);
  timing = t;
}

Timing CurrentTiming() {
  std::lock_guard lock(timingMu);
  return timing;
}

bool ConfirmSign(const ConfirmRequest& request) {
  return Run(SigningTexts(request.Documents, request.Origin, request.Signer), false, request.Timeout);
}

bool ConfirmPairing(std::string_view origin, bool replacing) {
  return Run(PairingTexts(origin, replacing), true, std::chrono::milliseconds(0));
}

}  // namespace gui
