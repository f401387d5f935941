// A tiny style renderer for the terminal dashboard: 256-colour foregrounds,
// bold, fixed widths with padding, rounded borders and side-by-side joining.
// Widths count terminal cells; escape sequences take none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tui {

// Cells a text occupies on screen: escape sequences are skipped and every
// other UTF-8 code point counts as one cell.
size_t VisibleWidth(std::string_view line);

// The text split at "\n".
std::vector<std::string> SplitLines(std::string_view text);

class Style {
 public:
  Style& Foreground(int palette_index) {
    fg_ = palette_index;
    return *this;
  }
  Style& Bold(bool on = true) {
    bold_ = on;
    return *this;
  }
  // The block's total width, padding included (0: as wide as its text).
  Style& Width(size_t w) {
    width_ = w;
    return *this;
  }
  Style& Padding(size_t vertical, size_t horizontal) {
    pad_top_ = pad_bottom_ = vertical;
    pad_left_ = pad_right_ = horizontal;
    return *this;
  }
  Style& PaddingRight(size_t n) {
    pad_right_ = n;
    return *this;
  }
  Style& RoundedBorder(bool on = true) {
    border_ = on;
    return *this;
  }

  // The text as a block: every line padded to the same width, coloured, then
  // padded and framed.
  std::string Render(std::string_view text) const;

 private:
  int fg_ = -1;
  bool bold_ = false;
  size_t width_ = 0;
  size_t pad_top_ = 0, pad_bottom_ = 0, pad_left_ = 0, pad_right_ = 0;
  bool border_ = false;
};

// Blocks placed side by side, aligned at the top; shorter blocks are filled
// with blank lines of their own width.
std::string JoinHorizontal(const std::vector<std::string>& blocks);

// The text without escape sequences (what a reader of the screen sees).
std::string StripEscapes(std::string_view text);

}  // namespace tui
