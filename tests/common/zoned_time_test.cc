#include "common/zoned_time.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace common {
namespace {

// The offset of the process's zone, read from POSIX zone rules (no zone
// database needed): west of UTC is negative.
TEST(ZonedTimeTest, NowCarriesTheLocalOffset) {
  const char* saved = std::getenv("TZ");
  const std::string restore = saved ? saved : "";
  struct Case {
    const char* tz;
    std::chrono::seconds offset;
  } cases[] = {
      {"UTC0", std::chrono::seconds{0}},
      {"XST-5:30", std::chrono::hours{5} + std::chrono::minutes{30}},
      {"YST3:30", -(std::chrono::hours{3} + std::chrono::minutes{30})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    const ZonedTime now = ZonedTime::Now();
    EXPECT_EQ(now.Offset, c.offset);
    EXPECT_EQ(LocalUTCOffset(now.Time), c.offset);
    EXPECT_EQ(now.Local(), std::chrono::floor<std::chrono::seconds>(now.Time) + c.offset);
    EXPECT_LE(std::chrono::abs(std::chrono::system_clock::now() - now.Time), std::chrono::hours{1});
  }
  if (saved) {
    ::setenv("TZ", restore.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace common
