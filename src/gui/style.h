// Internal to gui: the one look shared by the windows (colours, fonts, the
// gradient header, the painted buttons). Coordinates are 1/96 inch; Qt
// scales them to the screen.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QString>

#include <string_view>

#include "gui/layout.h"

class QPainter;
class QWidget;

namespace gui {

inline const QColor colViolet{109, 75, 208};
inline const QColor colVioletEnd{79, 107, 224};
inline const QColor colVioletDown{90, 63, 184};
inline const QColor colWhite{255, 255, 255};
inline const QColor colHeaderSub{232, 229, 251};
inline const QColor colNavy{19, 20, 50};
inline const QColor colText{30, 32, 51};
inline const QColor colGray{107, 114, 128};
inline const QColor colBorder{201, 203, 221};
inline const QColor colRule{237, 238, 245};
inline const QColor colWarn{180, 83, 9};
inline const QColor colErr{225, 29, 72};
inline const QColor colOK{15, 157, 110};

inline const char kTitle[] = "Tindral Zirivov";

// Segoe UI where it exists, Open Sans (metrically close) elsewhere; size in
// 1/96 inch, weight 400 or 600.
QFont MakeFont(int pixelSize, int weight);

// Plain text only: Qt never reads markup from a QString drawn with QPainter.
QString Q(std::string_view utf8);

// How a text sits in its rectangle.
enum class TextMode {
  Line,          // one line, clipped at the rectangle
  LineEllipsis,  // one line ending in "…" when too long
  Wrap,          // word-wrapped, clipped
  Centred,       // one line centred both ways
};
void DrawText(QPainter& p, const Rect& r, const QFont& font, const QColor& colour, const QString& text,
              TextMode mode);

// The violet-to-blue band with the product name and the subtitle.
void PaintHeader(QPainter& p, int width, const QString& subtitle);

// A text of a window, drawn as DrawText draws it. It is a child widget (a
// label to assistive technology) rather than paint on the window, so a
// screen reader finds the very words the screen shows, in the order they
// were created: the whole text, even where the screen cuts it with "…", and
// as plain text, so markup in a name is read as written. Never takes the
// focus and lets the mouse through.
class PaintedText : public QLabel {
 public:
  PaintedText(const QString& text, const Rect& r, const QFont& font, const QColor& colour, TextMode mode,
              QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QFont font_;
  QColor colour_;
  TextMode mode_;
};

// A 1-device-pixel horizontal line.
void DrawRule(QPainter& p, int x1, int x2, int y, const QColor& colour);

// A window of ours: fixed client size, caption with close box only, centred
// on the primary screen.
void SetUpWindow(QWidget* w, const char* objectName, const QString& title, int width, int height, bool topmost);

// The hand-drawn rounded button: violet and filled when primary, white with
// a grey border otherwise. Never a default or auto-default button, so Enter
// cannot press it.
class PaintedButton : public QPushButton {
 public:
  PaintedButton(const QString& caption, bool primary, const Rect& r, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  bool primary_;
  QFont font_;
};

}  // namespace gui
