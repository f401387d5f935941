// The drawing of a visible signature: a PDF content stream for a 210 × 70
// box with the signer's name large and bold, the line "Semnat digital de "
// with the name, the signing date with its zone offset and a short coloured
// rule under the name.
//
// Text is measured with the real advance widths of the embedded faces and
// written as glyph indices (/F1 regular, /F2 bold, two-byte codes for an
// Identity-H font); every glyph drawn is recorded in the font set so the PDF
// engine can embed matching widths and a ToUnicode map.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "appearance/face.h"
#include "appearance/font_set.h"
#include "common/zoned_time.h"

namespace appearance {

// The box the drawing is laid out for; the PDF engine declares it as the
// form's bounding box and the viewer scales it into the widget.
inline constexpr double kDefaultWidth = 210;
inline constexpr double kDefaultHeight = 70;

using common::ZonedTime;

// The content stream for the certificate's common name, at the current
// local time, for the default 210 × 70 box.
std::string Build(std::string_view name, FontSet& fonts);

// The content stream for a given time and box. Records the glyphs it draws in
// fonts.UsedRegular and fonts.UsedBold.
std::string BuildAt(std::string_view name, const ZonedTime& when, FontSet& fonts, double width,
                    double height);

// "<" + four lowercase hexadecimal digits per character (its glyph in the
// face, 0000 when the face has none) + ">", recording each character in used
// under its glyph. Text is UTF-8; an invalid byte counts as U+FFFD.
std::string Encode(const Face& face, std::string_view text, UsedGlyphs& used);

// The width of text in text-space units at the given size: the sum of the
// glyphs' advances in font units, divided by units per em, times size. A
// glyph whose advance cannot be read counts 0.
double MeasureWidth(const Face& face, std::string_view text, double size);

// The name's size and lines in the bold face for an available width and a
// box height: one line at the largest size from 23 down to 11 (steps of 0.5)
// that fits, else wrapped to 0.52 × height between sizes 14 and 8.
std::pair<double, std::vector<std::string>> FitNameLines(const FontSet& fonts, std::string_view name,
                                                         double width, double height);

// The largest size (steps of 0.5, from largest down) at which the text wraps
// into lines that fit the height (lines × 1.25 × size ≤ height): strict
// wrapping is tried first, then greedy wrapping; when nothing fits, the
// greedy wrapping at the smallest size.
std::pair<double, std::vector<std::string>> FitWrappedText(const Face& face, std::string_view text,
                                                           double width, double height,
                                                           double largest, double smallest);

// Greedy wrapping at word boundaries (runs of white space); a word wider than
// the width is broken, after its hyphens first and between characters when it
// must.
std::vector<std::string> WrapText(const Face& face, std::string_view text, double width, double size);

// Wrapping that never breaks a word between characters: a word wider than the
// width may only break after its hyphens. Nothing when that is not enough.
std::optional<std::vector<std::string>> WrapTextStrict(const Face& face, std::string_view text,
                                                       double width, double size);

}  // namespace appearance
