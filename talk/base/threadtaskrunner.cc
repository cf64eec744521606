/*
 * Runs a task runner on one thread by posting to itself: both wake and time-out messages lead to
 * RunTasks there.
 */
#include "talk/base/threadtaskrunner.h"

#include <algorithm>

#include "talk/base/thread.h"
#include "talk/base/timeutils.h"

namespace talk_base {

namespace {
enum { MSG_WAKE = 1, MSG_TIMEOUT = 2 };
}

ThreadTaskRunner::ThreadTaskRunner(Thread* thread) : thread_(thread) {}

ThreadTaskRunner::~ThreadTaskRunner() { thread_->Clear(this); }

void ThreadTaskRunner::WakeTasks() { thread_->Post(this, MSG_WAKE); }

int64 ThreadTaskRunner::CurrentTime() { return TimeMillis(); }

void ThreadTaskRunner::OnMessage(Message* msg) {
  delete msg->pdata;
  RunTasks();
}

void ThreadTaskRunner::OnTimeoutChange() {
  thread_->Clear(this, MSG_TIMEOUT);
  int64 next = next_task_timeout();
  if (next != 0) {
    // Only one time-out message is kept pending; a deadline of 12000 at time 11500 posts a 500 ms
    // delay, and past deadlines post 0.
    int64 delay = std::max<int64>(next - CurrentTime(), 0);
    thread_->PostDelayed(static_cast<int>(std::min<int64>(delay, 1 << 30)), this, MSG_TIMEOUT);
  }
}

}  // namespace talk_base
