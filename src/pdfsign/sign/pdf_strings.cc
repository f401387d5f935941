/*
 * Formats text, dates and raw bytes as PDF literal strings. pdfString keeps pure ASCII as it is
 * and turns anything else into UTF-16BE behind an FE FF byte order mark; both forms are escaped by
 * EscapeBytes. pdfDateTime builds the PDF date text and passes it through pdfString, while
 * pdfStringLiteral escapes arbitrary bytes directly.
 */
#include "pdfsign/sign/pdf_strings.h"

#include <ctime>

#include <fmt/format.h>

#include "common/utf8.h"
#include "common/zoned_time.h"

namespace pdfsign::sign {

namespace {

// Only the two parentheses, the backslash and carriage return are escaped. Other bytes, including
// line feeds and the zero bytes UTF-16 produces, are copied raw.
std::string EscapeBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('(');
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ')': out += "\\)"; break;
      case '(': out += "\\("; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  out.push_back(')');
  return out;
}

void AppendUTF16BE(std::string& out, char32_t c) {
  auto put = [&](uint16_t u) {
    out.push_back(static_cast<char>(u >> 8));
    out.push_back(static_cast<char>(u & 0xFF));
  };
  // A code point above U+FFFF becomes a surrogate pair. For U+1F600, v = 0xF600, so the high unit
  // is 0xD83D and the low unit is 0xDE00.
  if (c > 0xFFFF) {
    char32_t v = c - 0x10000;
    put(static_cast<uint16_t>(0xD800 | (v >> 10)));
    put(static_cast<uint16_t>(0xDC00 | (v & 0x3FF)));
  } else {
    put(static_cast<uint16_t>(c));
  }
}

}  // namespace

// The offset is cut to whole minutes because the date text carries only hours and minutes.
SignTime SignTime::Now() {
  const common::ZonedTime now = common::ZonedTime::Now();
  return At(now.Time, std::chrono::duration_cast<std::chrono::minutes>(now.Offset));
}

bool isASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 128) return false;
  }
  return true;
}

// Longer strings come back unchanged and are never cut. For example, leftPad("7", '0', 2) gives
// "07".
std::string leftPad(std::string_view s, char pad, size_t width) {
  if (s.size() >= width) return std::string(s);
  return std::string(width - s.size(), pad) + std::string(s);
}

std::string pdfString(std::string_view text) {
  if (isASCII(text)) return EscapeBytes(text);
  std::string utf16 = "\xFE\xFF";
  for (char32_t c : common::DecodeUTF8(text)) AppendUTF16BE(utf16, c);
  return EscapeBytes(utf16);
}

// Adding the offset to the UTC instant and reading the result with gmtime_r yields local
// wall-clock fields, whatever the process time zone is. An offset of -330 minutes gives the suffix
// -05'30'.
std::string pdfDateTime(const SignTime& t) {
  auto shifted = t.utc + t.offset;
  std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(shifted));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  long off = t.offset.count();
  char sign = off < 0 ? '-' : '+';
  long abs = off < 0 ? -off : off;
  std::string text = fmt::format("D:{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}{}{}'{}'", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign,
                                 leftPad(std::to_string(abs / 60), '0', 2), leftPad(std::to_string(abs % 60), '0', 2));
  return pdfString(text);
}

std::string pdfStringLiteral(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out.push_back('(');
  for (char c : bytes) {
    // Every parenthesis and backslash is preceded by a backslash, so unbalanced parentheses in the
    // bytes cannot end the string early.
    if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
    // A raw carriage return inside a literal string reads back as a line
    // feed, so it is written as an escape to keep the value intact.
    if (c == '\r') {
      out += "\\r";
      continue;
    }
    out.push_back(c);
  }
  out.push_back(')');
  return out;
}

}  // namespace pdfsign::sign
