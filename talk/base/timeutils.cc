/*
 * Reads a monotonic millisecond clock and does wrap-aware arithmetic on its 32-bit form.
 */
#include "talk/base/timeutils.h"

#include <time.h>

namespace talk_base {

int64 TimeMillis() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint32 Time() { return static_cast<uint32>(TimeMillis()); }

uint32 TimeAfter(int32 elapsed) { return Time() + static_cast<uint32>(elapsed); }

// Unsigned subtraction then a signed cast: later 5 and earlier 0xFFFFFFFB give 10.
int32 TimeDiff(uint32 later, uint32 earlier) { return static_cast<int32>(later - earlier); }

int32 TimeSince(uint32 earlier) { return TimeDiff(Time(), earlier); }

int32 TimeUntil(uint32 later) { return TimeDiff(later, Time()); }

}  // namespace talk_base
