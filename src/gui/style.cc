/*
 * Builds the shared look of the windows: fonts, text drawn in four layouts, the gradient header,
 * thin rules, window set-up and two self-painting widgets. DrawText is the one path for text:
 * PaintHeader, PaintedText::paintEvent and PaintedButton::paintEvent all go through it, each
 * passing a rectangle in the coordinates of the painter they hold. DrawText and DrawRule save and
 * restore the painter, so the font, pen and clip they set never reach the caller's later drawing.
 */
#include "gui/style.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>
#include <QWidget>

namespace gui {

// The weight maps to only two values: 600 or more gives DemiBold and anything less gives Normal,
// so 500 draws as normal and 700 as demibold. A default QFont starts from the application font, so
// italic, underline and strike-out are cleared explicitly.
QFont MakeFont(int pixelSize, int weight) {
  QFont f;
  f.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("Open Sans")});
  f.setPixelSize(pixelSize);
  f.setWeight(weight >= 600 ? QFont::DemiBold : QFont::Normal);
  f.setItalic(false);
  f.setUnderline(false);
  f.setStrikeOut(false);
  f.setStyleStrategy(QFont::PreferAntialias);
  return f;
}

// The explicit length converts the whole view, including bytes after an embedded NUL, and never
// reads past an unterminated view.
QString Q(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

void DrawText(QPainter& p, const Rect& r, const QFont& font, const QColor& colour, const QString& text,
              TextMode mode) {
  const QRect rect(r.x, r.y, r.w, r.h);
  p.save();
  p.setFont(font);
  p.setPen(colour);
  // Clipping keeps any overflow, such as extra wrapped lines, inside the rectangle.
  p.setClipRect(rect);
  switch (mode) {
    case TextMode::Line:
      p.drawText(rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
      break;
    case TextMode::LineEllipsis:
      // Text that fits in r.w pixels comes back unchanged; longer text is cut on the right and
      // ends in an ellipsis.
      p.drawText(rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                 QFontMetrics(font).elidedText(text, Qt::ElideRight, r.w));
      break;
    case TextMode::Wrap:
      p.drawText(rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text);
      break;
    case TextMode::Centred:
      p.drawText(rect, Qt::AlignCenter | Qt::TextSingleLine, text);
      break;
  }
  p.restore();
}

void PaintHeader(QPainter& p, int width, const QString& subtitle) {
  // The gradient runs horizontally across the full width, violet at x = 0 and colVioletEnd at the
  // right edge, over a band kHeaderH high. The title is fixed; only the subtitle comes from the
  // caller.
  QLinearGradient g(0, 0, width, 0);
  g.setColorAt(0, colViolet);
  g.setColorAt(1, colVioletEnd);
  p.fillRect(QRect(0, 0, width, kHeaderH), g);
  DrawText(p, HeaderTitleRect(width), MakeFont(20, 600), colWhite, QString::fromUtf8(kTitle), TextMode::Line);
  DrawText(p, HeaderSubRect(width), MakeFont(12, 400), colHeaderSub, subtitle, TextMode::Line);
}

PaintedText::PaintedText(const QString& text, const Rect& r, const QFont& font, const QColor& colour, TextMode mode,
                         QWidget* parent)
    : QLabel(parent), font_(font), colour_(colour), mode_(mode) {
  setTextFormat(Qt::PlainText);
  setText(text);
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setGeometry(r.x, r.y, r.w, r.h);
}

// Replaces QLabel's own painting. It draws from (0, 0) because setGeometry has already placed the
// widget in its parent.
void PaintedText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  DrawText(p, Rect{0, 0, width(), height()}, font_, colour_, text(), mode_);
}

void DrawRule(QPainter& p, int x1, int x2, int y, const QColor& colour) {
  p.save();
  QPen pen(colour);
  // A cosmetic pen of width 0 is exactly one device pixel whatever the painter's scale.
  pen.setCosmetic(true);
  pen.setWidth(0);
  p.setPen(pen);
  p.drawLine(x1, y, x2, y);
  p.restore();
}

void SetUpWindow(QWidget* w, const char* objectName, const QString& title, int width, int height, bool topmost) {
  w->setObjectName(QString::fromLatin1(objectName));
  w->setWindowTitle(title);
  // CustomizeWindowHint leaves only the listed title-bar parts (title, system menu and close box),
  // so there is no minimise or maximise button.
  Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint;
  if (topmost) flags |= Qt::WindowStaysOnTopHint;
  w->setWindowFlags(flags);
  w->setFixedSize(width, height);
  w->setAutoFillBackground(true);
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, colWhite);
  w->setPalette(pal);
  // Centring example: on a 1920×1080 screen at (0, 0), a 480×360 window moves to (720, 360).
  // Without a primary screen the window keeps its default position.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->geometry();
    w->move(area.x() + (area.width() - width) / 2, area.y() + (area.height() - height) / 2);
  }
}

PaintedButton::PaintedButton(const QString& caption, bool primary, const Rect& r, QWidget* parent)
    : QPushButton(caption, parent), primary_(primary), font_(MakeFont(14, 600)) {
  setObjectName(primary ? QStringLiteral("primary") : QStringLiteral("secondary"));
  setAutoDefault(false);
  setDefault(false);
  setFocusPolicy(Qt::StrongFocus);
  setGeometry(r.x, r.y, r.w, r.h);
  setCursor(Qt::ArrowCursor);
}

void PaintedButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Filling with white first keeps the area outside the rounded corners white.
  p.fillRect(rect(), colWhite);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor fill = primary_ ? (isDown() ? colVioletDown : colViolet) : colWhite;
  const QColor border = primary_ ? colViolet : colBorder;
  QPen pen(border);
  pen.setCosmetic(true);
  pen.setWidth(1);
  p.setPen(pen);
  p.setBrush(fill);
  const qreal corner = kButtonCorner / 2.0;
  // The half-pixel inset puts the 1-pixel antialiased border on pixel centres, so it covers one
  // pixel row instead of blurring across two.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), corner, corner);
  DrawText(p, Rect{0, 0, width(), height()}, font_, primary_ ? colWhite : colNavy, text(), TextMode::Centred);
}

}  // namespace gui
