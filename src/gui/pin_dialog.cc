// The PIN dialog: one password field of at most 64 characters, "Deblochează"
// and "Renunță". Enter anywhere confirms, Esc cancels.

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>

#include <atomic>

#include <openssl/crypto.h>

#include "common/secret.h"
#include "gui/dialogs.h"
#include "gui/runner.h"
#include "gui/style.h"

namespace gui {

namespace {

std::atomic<bool> pinBusy{false};

// One code point as UTF-8 into buf; the number of bytes.
size_t EncodeUTF8(char32_t cp, char (&buf)[4]) {
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  buf[0] = static_cast<char>(0xF0 | (cp >> 18));
  buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// UTF-16 to UTF-8 straight into a secret buffer reserved for the longest
// result, so the PIN is never copied by a reallocation. A lone surrogate
// becomes U+FFFD.
common::SecretString ToUTF8(const QChar* units, qsizetype n) {
  common::SecretString out;
  out.reserve(static_cast<size_t>(n) * 3 + 1);
  char buf[4];
  for (qsizetype i = 0; i < n; ++i) {
    char32_t cp = units[i].unicode();
    if (QChar::isHighSurrogate(cp) && i + 1 < n && units[i + 1].isLowSurrogate()) {
      cp = QChar::surrogateToUcs4(units[i], units[i + 1]);
      ++i;
    } else if (QChar::isSurrogate(cp)) {
      cp = 0xFFFD;
    }
    out.append(std::string_view(buf, EncodeUTF8(cp, buf)));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return out;
}

class PinDialog : public QDialog {
 public:
  PinDialog(std::string_view hint, bool warn) {
    SetUpWindow(this, "TindralPinDialog", QString::fromUtf8(kTitle), pinlayout::kWidth, pinlayout::kHeight, false);
    // Children are created in reading order: it is the order in which a
    // screen reader finds them, and the Tab order.
    setAccessibleDescription(Subtitle());
    auto* label = new PaintedText(QStringLiteral("PIN-ul tokenului"), pinlayout::kLabel, MakeFont(13, 600), colNavy,
                                  TextMode::Line, this);
    edit_ = new QLineEdit(this);
    edit_->setObjectName(QStringLiteral("pin"));
    const Rect f = pinlayout::kField;
    edit_->setGeometry(f.x, f.y, f.w, f.h);
    edit_->setFrame(false);
    edit_->setEchoMode(QLineEdit::Password);
    edit_->setMaxLength(pinlayout::kMaxPINChars);
    edit_->setFont(MakeFont(15, 400));
    edit_->setContextMenuPolicy(Qt::NoContextMenu);
    edit_->setDragEnabled(false);
    edit_->setStyleSheet(QStringLiteral(
        "QLineEdit { border: none; background: white; color: rgb(19, 20, 50); lineedit-password-character: 9679; }"));
    label->setBuddy(edit_);  // the field's accessible name
    const QString h = Q(hint);
    if (!h.isEmpty()) {
      new PaintedText(h, pinlayout::kHint, MakeFont(11, 400), warn ? colWarn : colGray, TextMode::Line, this);
      edit_->setAccessibleDescription(h);  // read with the field: which token, or the warning
    }
    new PaintedText(QStringLiteral("PIN-ul se stochează criptat pe acest calculator. Fiecare semnătură cere "
                                   "aprobarea ta de pe telefon."),
                    pinlayout::kNote, MakeFont(11, 400), colGray, TextMode::Wrap, this);
    ok_ = new PaintedButton(QStringLiteral("Deblochează"), true, pinlayout::kOK, this);
    cancel_ = new PaintedButton(QStringLiteral("Renunță"), false, pinlayout::kCancel, this);
    connect(ok_, &QPushButton::clicked, this, [this] { TryOK(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
    setFocusProxy(edit_);
    edit_->setFocus();
  }

  PINAnswer Take() {
    PINAnswer a;
    a.OK = ok_answered_;
    if (a.OK) a.PIN = std::move(pin_);
    pin_.clear();
    return a;
  }

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    switch (e->key()) {
      case Qt::Key_Return:
      case Qt::Key_Enter:
        TryOK();
        return;
      case Qt::Key_Escape:
        reject();
        return;
      default:
        QWidget::keyPressEvent(e);
    }
  }

  // The texts are children of their own (PaintedText); the field and the
  // buttons paint themselves.
  void paintEvent(QPaintEvent*) override {
    using namespace pinlayout;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    PaintHeader(p, kWidth, Subtitle());
    QPen pen(colBorder);
    pen.setCosmetic(true);
    pen.setWidth(1);
    p.setPen(pen);
    p.setBrush(colWhite);
    p.drawRoundedRect(QRectF(kFieldFrame.x, kFieldFrame.y, kFieldFrame.w, kFieldFrame.h).adjusted(0.5, 0.5, -0.5, -0.5),
                      kFieldCorner / 2.0, kFieldCorner / 2.0);
  }

 private:
  // The field is read once: its text goes into our buffer, the field is
  // emptied (which also drops its undo history), and the one remaining copy
  // of the UTF-16 text is overwritten before it is freed.
  void TryOK() {
    if (edit_->text().isEmpty()) {
      QApplication::beep();
      edit_->setFocus();
      return;
    }
    QString text = edit_->text();
    edit_->setText(QString());
    pin_ = ToUTF8(text.constData(), text.size());
    // data() would copy first if the buffer were still shared; after
    // setText the field no longer holds it, so this wipes the one copy.
    OPENSSL_cleanse(text.data(), static_cast<size_t>(text.size()) * sizeof(QChar));
    ok_answered_ = true;
    accept();
  }

  static QString Subtitle() { return QStringLiteral("Deblocare token de semnare"); }

  QLineEdit* edit_ = nullptr;
  PaintedButton* ok_ = nullptr;
  PaintedButton* cancel_ = nullptr;
  common::SecretString pin_;
  bool ok_answered_ = false;
};

}  // namespace

PINAnswer PromptPIN(std::string_view hint, bool warn) {
  const std::string h(hint);
  return RunDialog<PINAnswer, PinDialog>(
      &pinBusy, "the PIN dialog", [h, warn] { return new PinDialog(h, warn); }, [](PinDialog* d) { return d->Take(); });
}

}  // namespace gui
