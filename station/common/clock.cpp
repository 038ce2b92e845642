/*
 * Turns epoch milliseconds into local text through strftime, and local calendar fields back into
 * epoch milliseconds through mktime, with no state of its own.
 */
#include "station/common/clock.h"

#include <time.h>

#include <chrono>

namespace station {
namespace {

struct tm LocalTm(int64_t ms) {
  const time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm local {};
  localtime_r(&seconds, &local);
  return local;
}

std::string Format(int64_t ms, const char* format) {
  const struct tm local = LocalTm(ms);
  char text[64];
  // strftime returns the number of characters it wrote, without the closing null, and that count
  // becomes the length of the string.
  return std::string(text, strftime(text, sizeof text, format, &local));
}

}  // namespace

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string LocalTimeText(int64_t ms) { return Format(ms, "%Y-%m-%d %H:%M:%S"); }

std::string LocalIsoMinute(int64_t ms) {
  // strftime's %z has no colon: "+0100".
  const std::string offset = Format(ms, "%z");
  // Only a sign and four digits are split, "+0100" into "+01:00"; a result of another length is
  // appended as it came.
  if (offset.size() != 5) return Format(ms, "%Y-%m-%dT%H:%M") + offset;
  return Format(ms, "%Y-%m-%dT%H:%M") + offset.substr(0, 3) + ":" + offset.substr(3);
}

std::string LocalZoneName(int64_t ms) { return Format(ms, "%Z"); }

int64_t LocalWallTimeMs(int year, int month, int day, int hour, int minute, int second) {
  struct tm local {};
  // struct tm counts years from 1900 and months from 0, so December 2026 is stored as 126 and 11.
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;  // whatever holds on that day
  return static_cast<int64_t>(mktime(&local)) * 1000;
}

}  // namespace station
