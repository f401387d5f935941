// The about window: version, state with a coloured dot, the fact table and
// the note, with "Deschide Tindral" and "Închide".

#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>

#include <atomic>
#include <thread>

#include "gui/dialogs.h"
#include "gui/layout.h"
#include "gui/runner.h"
#include "gui/style.h"
#include "gui/text.h"

namespace gui {
namespace {

std::atomic<bool> aboutBusy{false};

QColor ToneColour(Tone t) {
  switch (t) {
    case Tone::Warn:
      return colWarn;
    case Tone::Err:
      return colErr;
    default:
      return colOK;
  }
}

class AboutWindow : public QDialog {
 public:
  AboutWindow(std::function<void()> onOpen, AboutInfo info)
      : info_(std::move(info)), onOpen_(std::move(onOpen)), layout_(info_.Rows.size()) {
    SetUpWindow(this, "TindralAboutWindow", QStringLiteral("Despre Tindral Zirivov"), AboutLayout::kWidth,
                layout_.height(), false);
    // The texts are children in reading order (status, each label before its
    // value, the note), then the buttons: what a screen reader reads.
    setAccessibleDescription(Subtitle());
    const QFont label = MakeFont(12, 400), value = MakeFont(12, 600), small = MakeFont(11, 400);
    new PaintedText(Q(VisibleText(info_.Status)), layout_.status(), value, colText, TextMode::LineEllipsis, this);
    for (size_t i = 0; i < info_.Rows.size(); ++i) {
      const int row = static_cast<int>(i);
      new PaintedText(Q(VisibleText(info_.Rows[i].first)), layout_.label(row), label, colGray, TextMode::Line, this);
      new PaintedText(Q(VisibleText(info_.Rows[i].second)), layout_.value(row), value, colText,
                      TextMode::LineEllipsis, this);
    }
    if (!info_.Note.empty()) new PaintedText(Q(info_.Note), layout_.note(), small, colGray, TextMode::Wrap, this);
    auto* open = new PaintedButton(QStringLiteral("Deschide Tindral"), true, layout_.open(), this);
    auto* close = new PaintedButton(QStringLiteral("Închide"), false, layout_.close(), this);
    connect(open, &QPushButton::clicked, this, [this] {
      if (onOpen_) onOpen_();
      accept();
    });
    connect(close, &QPushButton::clicked, this, [this] { reject(); });
    if (info_.Report) {
      auto* copy = new PaintedButton(QStringLiteral("Copiază raportul"), false, layout_.copy(), this);
      copy->setObjectName(QStringLiteral("copyReport"));
      connect(copy, &QPushButton::clicked, this, [this, copy] { CopyReport(copy); });
    }
  }

  // The report probes the network for a few seconds: closing the window
  // waits for it rather than leave a thread behind that points at the window.
  ~AboutWindow() override {
    if (worker_.joinable()) worker_.join();
  }

 protected:
  // Enter and Esc both close the window; neither opens the portal.
  void keyPressEvent(QKeyEvent* e) override {
    switch (e->key()) {
      case Qt::Key_Return:
      case Qt::Key_Enter:
      case Qt::Key_Escape:
        reject();
        return;
      default:
        QWidget::keyPressEvent(e);
    }
  }

  // The texts and the buttons paint themselves; the dot and the rules are
  // drawn here.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    PaintHeader(p, AboutLayout::kWidth, Subtitle());
    const Rect d = layout_.dot();
    const QColor tone = ToneColour(info_.Tone);
    p.save();
    QPen pen(tone);
    pen.setCosmetic(true);
    pen.setWidth(1);
    p.setPen(pen);
    p.setBrush(tone);
    p.drawEllipse(QRectF(d.x, d.y, d.w, d.h).adjusted(0.5, 0.5, -0.5, -0.5));
    p.restore();
    for (size_t i = 0; i <= info_.Rows.size(); ++i) {
      DrawRule(p, kMargin, AboutLayout::kRight, layout_.ruleY(static_cast<int>(i)), colRule);
    }
  }

 private:
  void CopyReport(QPushButton* button) {
    if (worker_.joinable()) return;  // one report at a time
    button->setEnabled(false);
    button->setText(QStringLiteral("Se pregătește…"));
    worker_ = std::thread([this, button, report = info_.Report] {
      QString text = QString::fromStdString(report());
      QMetaObject::invokeMethod(
          this,
          [this, button, text] {
            QGuiApplication::clipboard()->setText(text);
            button->setText(QStringLiteral("Raport copiat"));
            button->setEnabled(true);
            if (worker_.joinable()) worker_.join();
          },
          Qt::QueuedConnection);
    });
  }

  static QString Subtitle() { return QStringLiteral("Zirivov cu certificat calificat, de aici sau de la distanță"); }

  AboutInfo info_;
  std::function<void()> onOpen_;
  AboutLayout layout_;
  std::thread worker_;
};

}  // namespace

void ShowAbout(std::function<void()> onOpen, const AboutInfo& info) {
  RunDialog<bool, AboutWindow>(
      &aboutBusy, "the about window", [onOpen = std::move(onOpen), info] { return new AboutWindow(onOpen, info); },
      [](AboutWindow*) { return true; });
}

}  // namespace gui
