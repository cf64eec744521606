// The library's millisecond clock (monotonic).
#ifndef TALK_BASE_TIMEUTILS_H_
#define TALK_BASE_TIMEUTILS_H_

#include "talk/base/basictypes.h"

namespace talk_base {

// Milliseconds on a monotonic clock, 32 bits: wraps after about 49.7 days.
uint32 Time();
// The same clock without the wrap.
int64 TimeMillis();
// Time() + elapsed.
uint32 TimeAfter(int32 elapsed);
// later - earlier, correct across one wrap of the 32-bit clock.
int32 TimeDiff(uint32 later, uint32 earlier);
// Milliseconds from earlier to now (negative when earlier lies ahead).
int32 TimeSince(uint32 earlier);
// Milliseconds from now until later.
int32 TimeUntil(uint32 later);

}  // namespace talk_base

#endif  // TALK_BASE_TIMEUTILS_H_
