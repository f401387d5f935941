#include "common/zoned_time.h"

#include <ctime>

namespace common {

std::chrono::seconds LocalUTCOffset(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  const bool ok = localtime_s(&tm, &tt) == 0;
#else
  const bool ok = localtime_r(&tt, &tm) != nullptr;
#endif
  if (!ok) return seconds{0};
  // The local wall-clock reading taken as if it were UTC, minus the instant:
  // this needs no platform-specific tm field.
  const sys_seconds wall = sys_days{year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday} + hours{tm.tm_hour} +
                           minutes{tm.tm_min} + seconds{tm.tm_sec};
  return wall - floor<seconds>(system_clock::from_time_t(tt));
}

ZonedTime ZonedTime::Now() {
  ZonedTime now;
  now.Time = std::chrono::system_clock::now();
  now.Offset = LocalUTCOffset(now.Time);
  return now;
}

}  // namespace common
