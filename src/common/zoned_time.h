// The current time with the UTC offset of the process's zone: the signing
// time, the date drawn in a signature, the event list and the API's
// timestamps all show the user's own zone.
#pragma once

#include <chrono>

namespace common {

// An instant together with the UTC offset of the zone it is shown in.
struct ZonedTime {
  std::chrono::system_clock::time_point Time;
  std::chrono::seconds Offset{0};  // east of UTC is positive

  // The current time in the process's local zone.
  static ZonedTime Now();

  // The local wall-clock reading (the instant shifted by the offset).
  std::chrono::sys_seconds Local() const {
    return std::chrono::floor<std::chrono::seconds>(Time) + Offset;
  }
};

// The UTC offset of the process's local zone at an instant; 0 when the zone
// cannot be read.
std::chrono::seconds LocalUTCOffset(std::chrono::system_clock::time_point t);

}  // namespace common
