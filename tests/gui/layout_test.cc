/*
 * Checks the pixel geometry of the confirm, about and PIN dialogs. Scale turns 96-dpi units into
 * device pixels, and each layout object derives its rectangles from the count of lines or rows it
 * is built with.
 */
#include "gui/layout.h"

#include <gtest/gtest.h>

namespace gui {
namespace {

// Scale truncates v*dpi/96: 11 at 120 gives 13.75, kept as 13, and 1 at 144 gives 1.5, kept as 1.
TEST(Scale, IntegerDivisionOfDeviceIndependentPixels) {
  struct Case {
    int v, dpi, want;
  } cases[] = {
      {400, 96, 400}, {400, 144, 600}, {284, 144, 426}, {20, 144, 30}, {20, 120, 25},
      {78, 144, 117}, {11, 120, 13},   {13, 168, 22},   {1, 144, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(Scale(c.v, c.dpi), c.want) << c.v << " at " << c.dpi;
}

// Each extra line moves everything below it down by 20. The origin is at 126+20n, the note 26
// lower, the buttons 50 below the note and the bottom 50 below the buttons.
TEST(ConfirmLayout, HeightAndButtonsFollowTheLines) {
  struct Case {
    size_t lines;
    int originY, noteY, buttonsY, height;
  } cases[] = {
      {1, 146, 172, 222, 272},
      {2, 166, 192, 242, 292},
      {5, 226, 252, 302, 352},  // seven documents: four names and the count
  };
  for (const auto& c : cases) {
    const ConfirmLayout l(c.lines);
    EXPECT_EQ(l.originY(), c.originY);
    EXPECT_EQ(l.noteY(), c.noteY);
    EXPECT_EQ(l.buttonsY(), c.buttonsY);
    EXPECT_EQ(l.height(), c.height);
    EXPECT_EQ(l.height(), 252 + 20 * static_cast<int>(c.lines));
    EXPECT_EQ(l.buttonsY(), 202 + 20 * static_cast<int>(c.lines));
    // The primary button ends at x 406, and the secondary ends at 270, leaving a 10-pixel gap
    // between them.
    EXPECT_EQ(l.primary(), (Rect{280, c.buttonsY, 126, 34}));
    EXPECT_EQ(l.secondary(), (Rect{182, c.buttonsY, 88, 34}));
  }
  EXPECT_EQ(ConfirmLayout(3).line(2), (Rect{30, 158, 376, 18}));
}

// Each row adds 27 to the height: 248 with no rows, 356 with four. The buttons sit 52 above the
// bottom, and the note 10 below the rule after the last row.
TEST(AboutLayout, RowsSetTheHeight) {
  struct Case {
    size_t rows;
    int height, buttonsTop, closingRule;
  } cases[] = {
      {0, 248, 196, 124},
      {4, 356, 304, 232},
      {9, 491, 439, 367},
  };
  for (const auto& c : cases) {
    const AboutLayout l(c.rows);
    EXPECT_EQ(l.height(), c.height);
    EXPECT_EQ(l.open(), (Rect{272, c.buttonsTop, 164, 34}));
    EXPECT_EQ(l.close(), (Rect{176, c.buttonsTop, 88, 34}));
    EXPECT_EQ(l.ruleY(static_cast<int>(c.rows)), c.closingRule);
    EXPECT_EQ(l.note(), (Rect{24, c.closingRule + 10, 412, 46}));
  }
  const AboutLayout l(2);
  EXPECT_EQ(l.label(1), (Rect{24, 157, 136, 20}));
  EXPECT_EQ(l.value(1), (Rect{160, 157, 276, 20}));
}

TEST(PinLayout, ClientAreaAtTwoResolutions) {
  EXPECT_EQ(Scale(pinlayout::kWidth, 96), 400);
  EXPECT_EQ(Scale(pinlayout::kHeight, 96), 284);
  EXPECT_EQ(Scale(pinlayout::kWidth, 144), 600);
  EXPECT_EQ(Scale(pinlayout::kHeight, 144), 426);
  EXPECT_EQ(pinlayout::kField.right(), 362);
  EXPECT_EQ(pinlayout::kFieldFrame.bottom(), 158);
  EXPECT_EQ(pinlayout::kOK.right(), 376);
}

}  // namespace
}  // namespace gui
