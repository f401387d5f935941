// Reads back the content streams of the signature drawing so tests can check
// what is drawn where: every block must be one of the two shapes the drawing
// uses, and nothing may be left over.
#pragma once

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "appearance/font_set.h"
#include "common/utf8.h"

namespace appearance::testing {

struct TextBlock {
  std::string font;   // "F1" or "F2"
  std::string size;   // as written, e.g. "23.00"
  std::string color;  // "0.09 0.20 0.31"
  std::string x, y;
  std::vector<uint16_t> glyphs;
};

struct Rule {
  std::string x1, y1, x2, y2;
};

struct Drawing {
  std::vector<TextBlock> text;
  std::optional<Rule> rule;
  bool complete = false;  // the whole stream was made of known blocks

  std::vector<TextBlock> WithFont(const std::string& font) const {
    std::vector<TextBlock> out;
    for (const auto& b : text)
      if (b.font == font) out.push_back(b);
    return out;
  }
};

inline Drawing ReadDrawing(const std::string& stream) {
  static const std::regex text_re(
      "q\nBT\n/(F[12]) ([0-9.]+) Tf\n([0-9.]+ [0-9.]+ [0-9.]+) rg\n([0-9.-]+) ([0-9.-]+) Td\n<([0-9a-f]*)> Tj\n"
      "ET\nQ\n");
  static const std::regex rule_re(
      "q\n0\\.77 0\\.42 0\\.29 RG\n1\\.4 w\n([0-9.]+) ([0-9.]+) m ([0-9.]+) ([0-9.]+) l\nS\nQ\n");
  Drawing d;
  auto it = stream.cbegin();
  std::smatch m;
  while (it != stream.cend()) {
    if (std::regex_search(it, stream.cend(), m, text_re, std::regex_constants::match_continuous)) {
      TextBlock b{m[1], m[2], m[3], m[4], m[5], {}};
      const std::string hex = m[6];
      if (hex.size() % 4 != 0) return d;
      for (size_t i = 0; i < hex.size(); i += 4) b.glyphs.push_back(std::stoi(hex.substr(i, 4), nullptr, 16));
      d.text.push_back(std::move(b));
    } else if (!d.rule && std::regex_search(it, stream.cend(), m, rule_re, std::regex_constants::match_continuous)) {
      d.rule = Rule{m[1], m[2], m[3], m[4]};
    } else {
      return d;
    }
    it = m[0].second;
  }
  d.complete = true;
  return d;
}

// The text a block shows, read back through the glyph table the drawing
// filled: what a PDF reader gets from the ToUnicode map.
inline std::string TextOf(const TextBlock& b, const UsedGlyphs& used) {
  std::u32string s;
  for (uint16_t g : b.glyphs) {
    auto it = used.find(g);
    s.push_back(it == used.end() ? U'?' : it->second);
  }
  return common::EncodeUTF8(s);
}

}  // namespace appearance::testing
