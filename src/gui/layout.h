// The dialogs' geometry in device-independent pixels (1/96 inch), worked out
// without any toolkit. Qt scales these units to the screen, so the painting
// code uses them as they are; Scale gives the device pixels a dialog ends up
// with at a given DPI.
#pragma once

#include <cstddef>

namespace gui {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  int right() const { return x + w; }
  int bottom() const { return y + h; }
  bool operator==(const Rect&) const = default;
};

// v units of 1/96 inch in device pixels at dpi (integer division).
constexpr int Scale(int v, int dpi) { return v * dpi / 96; }

// Shared by the three windows.
inline constexpr int kMargin = 24;
inline constexpr int kHeaderH = 78;
inline constexpr int kButtonH = 34;
inline constexpr int kButtonCorner = 8;  // corner size: the rounding's diameter
inline Rect HeaderTitleRect(int width) { return {kMargin, 14, width - 2 * kMargin, 30}; }
inline Rect HeaderSubRect(int width) { return {kMargin, 46, width - 2 * kMargin, 22}; }

// The PIN dialog.
namespace pinlayout {
inline constexpr int kWidth = 400;
inline constexpr int kHeight = 284;
inline constexpr Rect kLabel{24, 94, 352, 20};
inline constexpr Rect kFieldFrame{24, 120, 352, 38};
inline constexpr int kFieldCorner = 6;
inline constexpr Rect kField{38, 128, 324, 22};
inline constexpr Rect kHint{24, 164, 352, 18};
inline constexpr Rect kNote{24, 186, 352, 36};
inline constexpr Rect kOK{250, 230, 126, kButtonH};
inline constexpr Rect kCancel{150, 230, 88, kButtonH};
inline constexpr int kMaxPINChars = 64;
}  // namespace pinlayout

// The confirmation dialog with n list lines.
class ConfirmLayout {
 public:
  static constexpr int kWidth = 430;
  static constexpr int kIntroY = 94;
  static constexpr int kListY = 118;
  static constexpr int kLineH = 20;
  static constexpr int kGapOrigin = 8;
  static constexpr int kOriginH = 18;
  static constexpr int kGapNote = 8;
  static constexpr int kNoteH = 36;
  static constexpr int kGapBtn = 14;
  static constexpr int kBottom = 16;

  explicit ConfirmLayout(size_t lines) : n_(static_cast<int>(lines)) {}

  int listBottom() const { return kListY + n_ * kLineH; }
  int originY() const { return listBottom() + kGapOrigin; }
  int noteY() const { return originY() + kOriginH + kGapNote; }
  int buttonsY() const { return noteY() + kNoteH + kGapBtn; }
  int height() const { return buttonsY() + kButtonH + kBottom; }

  Rect intro() const { return {kMargin, kIntroY, kWidth - 2 * kMargin, 20}; }
  Rect line(int i) const { return {30, kListY + kLineH * i, kWidth - kMargin - 30, 18}; }
  Rect origin() const { return {kMargin, originY(), kWidth - 2 * kMargin, kOriginH}; }
  Rect note() const { return {kMargin, noteY(), kWidth - 2 * kMargin, kNoteH}; }
  Rect primary() const { return {280, buttonsY(), 126, kButtonH}; }
  Rect secondary() const { return {182, buttonsY(), 88, kButtonH}; }

 private:
  int n_;
};

// The about window with a given number of fact rows.
class AboutLayout {
 public:
  static constexpr int kWidth = 460;
  static constexpr int kRowsY = 124;
  static constexpr int kRowH = 27;
  static constexpr int kRight = 436;
  static constexpr int kValueX = 160;

  explicit AboutLayout(size_t rows) : rows_(static_cast<int>(rows)) {}

  int height() const { return 248 + kRowH * rows_; }
  Rect dot() const { return {24, 100, 10, 10}; }
  Rect status() const { return {42, 94, kRight - 42, 22}; }
  int ruleY(int i) const { return kRowsY + kRowH * i; }  // i == rows: the closing rule
  Rect label(int i) const { return {kMargin, ruleY(i) + 6, kValueX - kMargin, 20}; }
  Rect value(int i) const { return {kValueX, ruleY(i) + 6, kRight - kValueX, 20}; }
  Rect note() const { return {kMargin, ruleY(rows_) + 10, kRight - kMargin, 46}; }
  Rect open() const { return {272, height() - 52, 164, kButtonH}; }
  Rect close() const { return {176, height() - 52, 88, kButtonH}; }
  Rect copy() const { return {kMargin, height() - 52, 144, kButtonH}; }

 private:
  int rows_;
};

}  // namespace gui
