/*
 * Turns strings and values into forms fit to show in logs and messages. Quote escapes unprintable
 * runes and invalid bytes, and VisibleText replaces only hidden code points with a "<U+XXXX>" tag;
 * both read UTF-8 through the decoding helpers. FormatDuration writes a duration in the largest
 * fitting unit, and the Hex and Base64 functions encode bytes. TrimSpace and ToLowerAscii are the
 * ASCII-only helpers. Each function is stateless and independent of the others.
 */
#include "common/text.h"

#include <cinttypes>
#include <cstdio>

#include "common/utf8.h"

namespace common {
namespace {

// Rejects the C0 controls, DEL, the C1 controls, and a few invisible or reserved code points; any
// other rune is copied as is.
bool IsPrintableRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;                            // soft hyphen
  if (r >= 0x2028 && r <= 0x2029) return false;           // line/paragraph separators
  if (r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;           // private use
  return true;
}

}  // namespace

// Example: the bytes a, newline, quote give "a\n\"" with the surrounding quotes added.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    const auto [r, len] = DecodeRune(s, i);
    // A negative rune marks an undecodable byte, which is written as \x plus the byte's value,
    // e.g. 0xff gives \xff.
    if (r < 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<uint8_t>(s[i]));
      out += buf;
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintableRune(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          }
          out += buf;
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Items are joined with single spaces and not quoted, so {"a", "b"} gives "[a b]" and no items
// give "[]".
std::string ListV(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

namespace {
// Writes v / 10^prec with trailing fractional zeros removed.
std::string FracDigits(uint64_t v, int prec) {
  // Example: v = 1005, prec = 3 gives whole part "1" and fraction 5. That is padded to "005", so
  // the result is "1.005". Since frac < div, the fraction never has more than prec digits.
  uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  std::string s = std::to_string(v / div);
  uint64_t frac = v % div;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    f.insert(0, static_cast<size_t>(prec) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += '.' + f;
  }
  return s;
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating through n + 1 avoids overflow when n is the most negative int64_t.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = FracDigits(u, 3) + "µs";
  } else if (u < 1000000000) {
    out = FracDigits(u, 6) + "ms";
  } else {
    // Example: 90.5 s is 90500000000 ns, giving mins 1 and secNanos 30500000000, so the result is
    // "1m30.5s". Exactly one hour gives "1h0m0s", since the lower fields are always written once
    // hours are nonzero.
    uint64_t secNanos = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    uint64_t hours = mins / 60;
    mins %= 60;
    std::string secs = FracDigits(secNanos, 9) + "s";
    if (hours > 0) {
      out = std::to_string(hours) + "h" + std::to_string(mins) + "m" + secs;
    } else if (mins > 0) {
      out = std::to_string(mins) + "m" + secs;
    } else {
      out = secs;
    }
  }
  return neg ? "-" + out : out;
}

// Two lowercase digits per byte, high nibble first: {0xAB, 0x01} gives "ab01".
std::string HexLower(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

std::string HexLower(std::string_view bytes) {
  return HexLower(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string Base64Encode(std::span<const uint8_t> in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  // One leftover byte gives two characters and "==", and two leftover bytes give three characters
  // and "=". For example, "M" encodes as "TQ==".
  if (i < in.size()) {
    uint32_t v = in[i] << 16;
    if (i + 1 < in.size()) v |= in[i + 1] << 8;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += (i + 1 < in.size()) ? tbl[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  return Base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Accepts only whole 4-character groups with no whitespace. When it returns false, out may already
// hold the bytes of groups decoded before the bad one. Empty text gives true and an empty out.
bool Base64Decode(std::string_view text, std::string& out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  if (text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding only in the last group, only at its end.
        if (i + 4 != text.size() || k < 2) return false;
        v[k] = 0;
        ++pad;
      } else {
        if (pad) return false;
        v[k] = val(c);
        if (v[k] < 0) return false;
      }
    }
    // Example: "TQ==" gives values 19, 16, 0, 0 with pad 2, so only the top byte, 'M', is written.
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return true;
}

// The result is a view into s, and only the six ASCII whitespace bytes are removed.
std::string_view TrimSpace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Bytes outside A–Z pass through unchanged, so UTF-8 sequences are never altered.
std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// Control characters, the line and paragraph separators, the format
// characters (general category Cf, Unicode 15), and the Hangul fillers,
// which are letters that draw nothing: a name made of them looks blank.
bool Hidden(char32_t c) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0x3164, 0x3164},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},
      {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  };
  // Each range is inclusive at both ends and the table is scanned in order.
  for (const auto& r : kRanges) {
    if (c >= r.lo && c <= r.hi) return true;
  }
  return false;
}

}  // namespace

std::string VisibleText(std::string_view s) {
  const std::u32string cps = DecodeUTF8(s);
  std::string out;
  // The reserved size is only a lower bound, since a multi-byte character or a tag takes more than
  // one byte.
  out.reserve(cps.size());
  for (char32_t c : cps) {
    if (Hidden(c)) {
      char code[16];
      // The code point is written as uppercase hex padded to at least four digits: U+200B gives
      // "<U+200B>" and U+E0020 gives "<U+E0020>".
      std::snprintf(code, sizeof code, "<U+%04" PRIX32 ">", static_cast<uint32_t>(c));
      out += code;
    } else {
      AppendUTF8(out, c);
    }
  }
  return out;
}

}  // namespace common
