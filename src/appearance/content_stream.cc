// The content stream of the signature drawing.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "appearance/appearance.h"

namespace appearance {

namespace {

constexpr double kMargin = 8;
constexpr double kNameTopGap = 7;
constexpr double kNameAscent = 0.75;   // of the size, from the top gap to the first baseline
constexpr double kNameLeading = 1.18;  // of the size, between name baselines
constexpr double kLowestBaseline = 8;

constexpr std::string_view kAttributionPrefix = "Semnat digital de ";
constexpr double kAttributionY = 16.44;
// The attribution shrinks from 7.2 to 5.0 in steps of 0.2; kept in tenths so
// the loop ends at exactly 5.0.
constexpr int kAttributionLargestTenths = 72;
constexpr int kAttributionSmallestTenths = 50;
constexpr int kAttributionStepTenths = 2;

constexpr double kDateSize = 7.2;
constexpr double kDateY = 6;

constexpr double kRuleDrop = 0.34;  // of the name size, below the last baseline
constexpr double kRuleClearance = 3;
constexpr double kRuleLength = 34;

// Two decimals as C's "%.2f" writes them (exact binary value, ties to even),
// so the stream does not depend on a formatting library's rounding.
std::string F2(double v) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.2f", v);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void AppendText(std::string& out, std::string_view font, double size, std::string_view color, double x, double y,
                std::string_view encoded) {
  fmt::format_to(std::back_inserter(out), "q\nBT\n/{} {} Tf\n{} rg\n{} {} Td\n{} Tj\nET\nQ\n", font, F2(size), color,
                 F2(x), F2(y), encoded);
}

// "+03'00'": whole hours with sign and the remaining minutes. The sign is
// that of the whole offset, so a zone half an hour west of UTC reads
// "-00'30'" rather than "+00'30'".
std::string FormatOffset(std::chrono::seconds offset) {
  const long long total = offset.count();
  const long long magnitude = total < 0 ? -total : total;
  return fmt::format("{}{:02d}'{:02d}'", total < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
}

std::string FormatDate(const ZonedTime& when) {
  using namespace std::chrono;
  const sys_seconds local = when.Local();
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{local - day};
  return fmt::format("Data: {:04d}.{:02d}.{:02d} {:02d}:{:02d}:{:02d} {}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), FormatOffset(when.Offset));
}

}  // namespace

std::string Build(std::string_view name, FontSet& fonts) {
  return BuildAt(name, ZonedTime::Now(), fonts, kDefaultWidth, kDefaultHeight);
}

std::string BuildAt(std::string_view name, const ZonedTime& when, FontSet& fonts, double width, double height) {
  std::string out;
  const double avail = width - 2 * kMargin;

  const auto [size, lines] = FitNameLines(fonts, name, avail, height);
  double y = height - kNameTopGap - kNameAscent * size;
  double last_baseline = y;
  for (const std::string& line : lines) {
    if (y < kLowestBaseline) break;
    AppendText(out, "F2", size, "0.09 0.20 0.31", kMargin, y, Encode(fonts.Bold, line, fonts.UsedBold));
    last_baseline = y;
    y -= kNameLeading * size;
  }

  std::string attribution(kAttributionPrefix);
  attribution += name;
  int tenths = kAttributionLargestTenths;
  while (tenths > kAttributionSmallestTenths && MeasureWidth(fonts.Regular, attribution, tenths / 10.0) > avail) {
    tenths -= kAttributionStepTenths;
  }
  const double attribution_size = tenths / 10.0;
  AppendText(out, "F1", attribution_size, "0.38 0.38 0.38", kMargin, kAttributionY,
             Encode(fonts.Regular, attribution, fonts.UsedRegular));

  AppendText(out, "F1", kDateSize, "0.38 0.38 0.38", kMargin, kDateY,
             Encode(fonts.Regular, FormatDate(when), fonts.UsedRegular));

  const double rule_y = last_baseline - kRuleDrop * size;
  if (rule_y > kAttributionY + attribution_size + kRuleClearance) {
    fmt::format_to(std::back_inserter(out), "q\n0.77 0.42 0.29 RG\n1.4 w\n{} {} m {} {} l\nS\nQ\n", F2(kMargin),
                   F2(rule_y), F2(kMargin + kRuleLength), F2(rule_y));
  }
  return out;
}

}  // namespace appearance
