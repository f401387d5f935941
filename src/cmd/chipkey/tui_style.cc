/*
 * Lays out styled text blocks for the terminal. SplitLines cuts text into lines, and VisibleWidth
 * measures each in cells while skipping escape sequences. Style::Render pads every line to a
 * common width before colouring, padding and framing it, and JoinHorizontal places finished blocks
 * side by side using the same widths.
 */
#include "cmd/chipkey/tui_style.h"

#include <algorithm>

#include <fmt/format.h>

namespace tui {
namespace {

// Length of the escape sequence starting at s[i] (which is ESC).
size_t EscapeLength(std::string_view s, size_t i) {
  // A CSI sequence runs to its first byte in 0x40–0x7e, so "\x1b[0m" measures 4; any other escape
  // counts as ESC plus one byte. Both are capped at the end of the string.
  size_t j = i + 1;
  if (j < s.size() && s[j] == '[') {
    ++j;
    while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
    return std::min(s.size(), j + 1) - i;
  }
  return std::min(s.size(), j + 1) - i;
}

std::string Spaces(size_t n) { return std::string(n, ' '); }

std::string Repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace

size_t VisibleWidth(std::string_view line) {
  size_t cells = 0;
  for (size_t i = 0; i < line.size();) {
    auto c = static_cast<unsigned char>(line[i]);
    if (c == 0x1b) {
      i += EscapeLength(line, i);
      continue;
    }
    // Continuation bytes (10xxxxxx) are skipped, so "é" (C3 A9) counts as one cell.
    if ((c & 0xc0) != 0x80) ++cells;  // count lead bytes only
    ++i;
  }
  return cells;
}

std::string StripEscapes(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == 0x1b) {
      i += EscapeLength(text, i);
      continue;
    }
    out += text[i++];
  }
  return out;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // Text ending in "\n" yields a final empty line, and empty text yields one empty line.
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string Style::Render(std::string_view text) const {
  auto lines = SplitLines(text);
  size_t content = 0;
  if (width_ > 0) {
    // The fixed width minus the horizontal padding: 20 with padding 1 leaves 18. The border lies
    // outside this width, and a longer line widens the block rather than being cut.
    content = width_ > pad_left_ + pad_right_ ? width_ - pad_left_ - pad_right_ : 0;
  }
  for (const auto& l : lines) content = std::max(content, VisibleWidth(l));

  std::string sgr;
  if (bold_) sgr += "1";
  if (fg_ >= 0) sgr += fmt::format("{}38;5;{}", sgr.empty() ? "" : ";", fg_);

  std::vector<std::string> body;
  auto blank = Spaces(pad_left_ + content + pad_right_);
  for (size_t i = 0; i < pad_top_; ++i) body.push_back(blank);
  for (const auto& l : lines) {
    // content is at least every line's width, so this subtraction cannot wrap.
    std::string cell = l + Spaces(content - VisibleWidth(l));
    // The colour wraps only the padded line, leaving the outer padding unstyled.
    if (!sgr.empty()) cell = "\x1b[" + sgr + "m" + cell + "\x1b[0m";
    body.push_back(Spaces(pad_left_) + cell + Spaces(pad_right_));
  }
  for (size_t i = 0; i < pad_bottom_; ++i) body.push_back(blank);

  if (border_) {
    size_t inner = pad_left_ + content + pad_right_;
    std::vector<std::string> framed;
    framed.push_back("╭" + Repeat("─", inner) + "╮");
    for (auto& l : body) framed.push_back("│" + l + "│");
    framed.push_back("╰" + Repeat("─", inner) + "╯");
    body = std::move(framed);
  }

  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    if (i) out += '\n';
    out += body[i];
  }
  return out;
}

std::string JoinHorizontal(const std::vector<std::string>& blocks) {
  std::vector<std::vector<std::string>> split;
  std::vector<size_t> widths;
  size_t height = 0;
  for (const auto& b : blocks) {
    split.push_back(SplitLines(b));
    size_t w = 0;
    for (const auto& l : split.back()) w = std::max(w, VisibleWidth(l));
    widths.push_back(w);
    height = std::max(height, split.back().size());
  }
  std::string out;
  for (size_t row = 0; row < height; ++row) {
    if (row) out += '\n';
    for (size_t b = 0; b < split.size(); ++b) {
      // Rows beyond a shorter block are blank and padded to that block's width, so later blocks
      // stay aligned.
      const std::string line = row < split[b].size() ? split[b][row] : std::string();
      out += line + Spaces(widths[b] - VisibleWidth(line));
    }
  }
  return out;
}

}  // namespace tui
