// Debug checks of the library layer. They compile away in release builds.
#ifndef TALK_BASE_COMMON_H_
#define TALK_BASE_COMMON_H_

#include <cassert>

#ifndef ASSERT
#define ASSERT(x) assert(x)
#endif

#endif  // TALK_BASE_COMMON_H_
