// Measuring, encoding, wrapping and fitting text with one face.
//
// Widths are kept as integer sums of advances in font units and only turned
// into text-space units for a comparison, so the width of a joined text is
// exactly the width MeasureWidth gives for it, and long names are measured in
// linear time.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "appearance/appearance.h"
#include "common/utf8.h"

namespace appearance {

namespace {

// Name fitting: one line from 23 down to 11, else wrapping between 14 and 8
// into 52 % of the box height.
constexpr double kNameLargest = 23;
constexpr double kNameSmallest = 11;
constexpr double kSizeStep = 0.5;  // sizes go down in halves
constexpr double kWrapLargest = 14;
constexpr double kWrapSmallest = 8;
constexpr double kWrapHeightShare = 0.52;
// Strict wrapping is not tried below this size.
constexpr double kStrictFloor = 8;
constexpr double kLineHeight = 1.25;

using common::DecodeUTF8;
using common::EncodeUTF8;

// White space as word separators: ASCII blanks and the Unicode White_Space
// characters (no-break space included).
bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

class Measure {
 public:
  Measure(const Face& face, double size) : face_(face), size_(size) {}

  int64_t Units(char32_t c) const { return face_.Advance(face_.GlyphIndex(c)).value_or(0); }
  int64_t Units(std::u32string_view s) const {
    int64_t sum = 0;
    for (char32_t c : s) sum += Units(c);
    return sum;
  }
  double Width(int64_t units) const {
    const int upem = face_.UnitsPerEm();
    if (upem == 0) return 0;
    return static_cast<double>(units) / upem * size_;
  }
  bool Fits(int64_t units, double width) const { return Width(units) <= width; }

 private:
  const Face& face_;
  double size_;
};

// A piece of text with its width in font units.
struct Run {
  std::u32string text;
  int64_t units = 0;

  bool empty() const { return text.empty(); }
  void Append(const Run& other) {
    text += other.text;
    units += other.units;
  }
};

std::vector<Run> SplitWords(const Measure& m, std::u32string_view text) {
  std::vector<Run> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !IsSpace(text[j])) ++j;
    if (j > i) {
      std::u32string w(text.substr(i, j - i));
      const int64_t units = m.Units(w);
      words.push_back(Run{std::move(w), units});
    }
    i = j;
  }
  return words;
}

bool HasHyphen(const Run& word) { return word.text.find(U'-') != std::u32string::npos; }

// The word split after each "-": every piece but the last ends in "-". No
// empty pieces (a trailing hyphen ends the last piece).
std::vector<Run> SplitAfterHyphens(const Measure& m, const Run& word) {
  std::vector<Run> pieces;
  size_t start = 0;
  while (start < word.text.size()) {
    size_t end = word.text.find(U'-', start);
    end = (end == std::u32string::npos) ? word.text.size() : end + 1;
    std::u32string piece = word.text.substr(start, end - start);
    const int64_t units = m.Units(piece);
    pieces.push_back(Run{std::move(piece), units});
    start = end;
  }
  return pieces;
}

std::vector<Run> BreakByRune(const Measure& m, const Run& word, double width) {
  std::vector<Run> pieces;
  Run piece;
  for (char32_t c : word.text) {
    const int64_t units = m.Units(c);
    if (!piece.empty() && !m.Fits(piece.units + units, width)) {
      pieces.push_back(std::move(piece));
      piece = Run{};
    }
    piece.text.push_back(c);
    piece.units += units;
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

std::vector<Run> MergeShortChunks(const Measure& m, std::vector<Run> pieces, double width) {
  if (pieces.size() < 2) return pieces;
  std::vector<Run> merged;
  Run current = std::move(pieces[0]);
  for (size_t i = 1; i < pieces.size(); ++i) {
    if (m.Fits(current.units + pieces[i].units, width)) {
      current.Append(pieces[i]);
    } else {
      merged.push_back(std::move(current));
      current = std::move(pieces[i]);
    }
  }
  merged.push_back(std::move(current));
  return merged;
}

// A word wider than the line: after its hyphens first, between characters
// only where a hyphenated piece is still too wide.
std::vector<Run> BreakLongWord(const Measure& m, const Run& word, double width) {
  if (!HasHyphen(word)) return BreakByRune(m, word, width);
  std::vector<Run> pieces;
  for (Run& piece : SplitAfterHyphens(m, word)) {
    if (m.Fits(piece.units, width)) {
      pieces.push_back(std::move(piece));
    } else {
      for (Run& part : BreakByRune(m, piece, width)) pieces.push_back(std::move(part));
    }
  }
  return MergeShortChunks(m, std::move(pieces), width);
}

// The line extended by a blank and the word, when that still fits.
bool TryExtend(const Measure& m, Run& line, const Run& word, int64_t space_units, double width) {
  const int64_t units = line.empty() ? word.units : line.units + space_units + word.units;
  if (!m.Fits(units, width)) return false;
  if (!line.empty()) line.text.push_back(U' ');
  line.text += word.text;
  line.units = units;
  return true;
}

std::vector<std::string> ToStrings(const std::vector<Run>& runs) {
  std::vector<std::string> out;
  out.reserve(runs.size());
  for (const Run& r : runs) out.push_back(EncodeUTF8(r.text));
  return out;
}

bool FitsHeight(const std::vector<std::string>& lines, double size, double height) {
  return !lines.empty() && static_cast<double>(lines.size()) * kLineHeight * size <= height;
}

}  // namespace

std::string Encode(const Face& face, std::string_view text, UsedGlyphs& used) {
  const std::u32string chars = DecodeUTF8(text);
  std::string out;
  out.reserve(2 + 4 * chars.size());
  out.push_back('<');
  for (char32_t c : chars) {
    const uint16_t glyph = face.GlyphIndex(c);
    used[glyph] = c;
    fmt::format_to(std::back_inserter(out), "{:04x}", glyph);
  }
  out.push_back('>');
  return out;
}

double MeasureWidth(const Face& face, std::string_view text, double size) {
  const Measure m(face, size);
  return m.Width(m.Units(DecodeUTF8(text)));
}

// Fills lines greedily with whole words. A word wider than a line goes to
// placeLong(word, lines, line), which appends the full lines it makes and
// leaves its last piece as the open line, or answers false to give up.
template <class PlaceLong>
std::optional<std::vector<std::string>> FillLines(const Measure& m, std::string_view text, double width,
                                                  PlaceLong placeLong) {
  const int64_t space = m.Units(U' ');
  std::vector<Run> lines;
  Run line;
  for (const Run& word : SplitWords(m, DecodeUTF8(text))) {
    if (TryExtend(m, line, word, space, width)) continue;
    if (!line.empty()) lines.push_back(std::move(line));
    line = Run{};
    if (m.Fits(word.units, width)) {
      line = word;
      continue;
    }
    if (!placeLong(word, lines, line)) return std::nullopt;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return ToStrings(lines);
}

std::vector<std::string> WrapText(const Face& face, std::string_view text, double width, double size) {
  const Measure m(face, size);
  auto lines = FillLines(m, text, width, [&](const Run& word, std::vector<Run>& out, Run& line) {
    std::vector<Run> pieces = BreakLongWord(m, word, width);
    for (size_t i = 0; i + 1 < pieces.size(); ++i) out.push_back(std::move(pieces[i]));
    if (!pieces.empty()) line = std::move(pieces.back());
    return true;
  });
  return std::move(*lines);
}

std::optional<std::vector<std::string>> WrapTextStrict(const Face& face, std::string_view text, double width,
                                                       double size) {
  const Measure m(face, size);
  return FillLines(m, text, width, [&](const Run& word, std::vector<Run>& out, Run& line) {
    if (!HasHyphen(word)) return false;
    Run joined;
    for (const Run& piece : SplitAfterHyphens(m, word)) {
      if (!m.Fits(piece.units, width)) return false;
      if (!joined.empty() && !m.Fits(joined.units + piece.units, width)) {
        out.push_back(std::move(joined));
        joined = Run{};
      }
      joined.Append(piece);
    }
    line = std::move(joined);
    return true;
  });
}

std::pair<double, std::vector<std::string>> FitWrappedText(const Face& face, std::string_view text,
                                                           double width, double height, double largest,
                                                           double smallest) {
  // Sizes are largest - k × 0.5, computed from k so that no rounding error
  // accumulates; "> 0" keeps the loops finite whatever the arguments.
  const auto size_at = [&](int k) { return largest - kSizeStep * k; };
  const double strict_floor = std::max(smallest, kStrictFloor);
  for (int k = 0; size_at(k) >= strict_floor && size_at(k) > 0; ++k) {
    auto lines = WrapTextStrict(face, text, width, size_at(k));
    if (lines && FitsHeight(*lines, size_at(k), height)) return {size_at(k), std::move(*lines)};
  }
  for (int k = 0; size_at(k) >= smallest && size_at(k) > 0; ++k) {
    auto lines = WrapText(face, text, width, size_at(k));
    if (FitsHeight(lines, size_at(k), height)) return {size_at(k), std::move(lines)};
  }
  return {smallest, WrapText(face, text, width, smallest)};
}

std::pair<double, std::vector<std::string>> FitNameLines(const FontSet& fonts, std::string_view name,
                                                         double width, double height) {
  const Measure m0(fonts.Bold, 1);
  const int64_t units = m0.Units(DecodeUTF8(name));
  int k = 0;
  const auto size_at = [&](int step) { return kNameLargest - kSizeStep * step; };
  while (size_at(k) > kNameSmallest && !Measure(fonts.Bold, size_at(k)).Fits(units, width)) ++k;
  const double size = size_at(k);
  if (Measure(fonts.Bold, size).Fits(units, width)) return {size, {std::string(name)}};
  return FitWrappedText(fonts.Bold, name, width, kWrapHeightShare * height, kWrapLargest, kWrapSmallest);
}

}  // namespace appearance
