// PDF string encodings used in the signature's dictionaries.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace pdfsign::sign {

// A point in time together with the zone it was taken in (the dictionary's
// /M shows the signer's own zone). A default-constructed value is "zero".
struct SignTime {
  std::chrono::system_clock::time_point utc{};
  std::chrono::minutes offset{0};
  bool set = false;

  bool IsZero() const { return !set; }
  static SignTime Now();
  static SignTime At(std::chrono::system_clock::time_point utc, std::chrono::minutes offset) {
    return SignTime{utc, offset, true};
  }
};

bool isASCII(std::string_view s);
std::string leftPad(std::string_view s, char pad, size_t width);

// "(text)" with \, ( ), CR escaped; text outside ASCII as UTF-16BE with BOM.
std::string pdfString(std::string_view text);
// pdfString of "D:YYYYMMDDHHmmSS+HH'mm'".
std::string pdfDateTime(const SignTime& t);
// "(bytes)" with ( ) \ escaped; for strings copied from the input.
std::string pdfStringLiteral(std::string_view bytes);

}  // namespace pdfsign::sign
