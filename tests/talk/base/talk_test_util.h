// Running a wrapped thread's loop until something happens, with a deadline.
#ifndef TESTS_TALK_BASE_TALK_TEST_UTIL_H_
#define TESTS_TALK_BASE_TALK_TEST_UTIL_H_

#include <functional>

#include "talk/base/thread.h"
#include "talk/base/timeutils.h"

namespace talk_test {

// Iterates thread's context on the calling thread until pred() holds or the
// deadline passes; returns pred().
inline bool PumpUntil(talk_base::Thread* thread, const std::function<bool()>& pred,
                      int deadline_ms = 15000) {
  const int64_t end = talk_base::TimeMillis() + deadline_ms;
  while (!pred()) {
    if (talk_base::TimeMillis() >= end) return pred();
    thread->ProcessMessages(10);
  }
  return true;
}

}  // namespace talk_test

#endif  // TESTS_TALK_BASE_TALK_TEST_UTIL_H_
