/*
 * Drives a task through its states on the runner: Start unblocks it and wakes the runner, each
 * Step calls Process once and records the returned state, and Finish marks it done, blocks it,
 * clears its time-out and removes it from its parent after aborting its children. Wake and Abort
 * may arrive while Process runs; woken_ and busy_ let Step honour them afterwards. Each deadline
 * change is reported to the runner so it can keep the earliest one.
 */
#include "talk/base/task.h"

#include <atomic>

#include "talk/base/common.h"
#include "talk/base/taskrunner.h"

namespace talk_base {

namespace {
std::atomic<int32> g_next_id{1};
}

// Registers with the parent first, which supplies the runner the task then joins; ids count up
// from 1.
Task::Task(TaskParent* parent) : TaskParent(this, parent), unique_id_(g_next_id++) {
  GetRunner()->AddTask(this);
}

Task::~Task() {
  // The runner deletes only finished tasks, which have left their parent.
  ASSERT(done_);
}

void Task::Start() {
  if (started_ || done_) return;
  started_ = true;
  TaskRunner* runner = GetRunner();
  start_time_ = runner->CurrentTime();
  ResetTimeout();
  // Last: from here on the runner's thread may run, finish and delete us.
  blocked_ = false;
  runner->WakeTasks();
}

void Task::Step() {
  if (done_ || !started_) return;
  if (aborted_) {
    Finish(false);
    return;
  }
  woken_ = false;
  busy_ = true;
  int new_state = Process(state_);
  busy_ = false;
  if (aborted_) {
    Finish(false);
    return;
  }
  if (new_state == STATE_BLOCKED) {
    blocked_ = true;
    // A Wake from another thread during Process must not be lost.
    if (woken_.exchange(false)) blocked_ = false;
  } else {
    state_ = new_state;
    blocked_ = false;
    ResetTimeout();
  }
  if (new_state == STATE_DONE) {
    Finish(false);
  } else if (new_state == STATE_ERROR) {
    Finish(true);
  }
}

void Task::Finish(bool error) {
  if (done_) return;
  done_ = true;
  // Blocked keeps the runner's stepping loop from stepping the task again.
  blocked_ = true;
  error_ = error;
  state_ = error ? STATE_ERROR : STATE_DONE;
  ClearTimeout();
  Stop();
}

void Task::Stop() {
  AbortAllChildren();
  GetParent()->OnStopped(this);
}

int64 Task::ElapsedTime() { return GetRunner()->CurrentTime() - start_time_; }

void Task::Abort(bool nowake) {
  if (done_ || aborted_) return;
  aborted_ = true;
  // A running Process finishes first; Step ends the task right after.
  if (busy_) return;
  Finish(false);
  TaskRunner* runner = GetRunner();
  if (!nowake && !runner->destroying_) runner->WakeTasks();
}

void Task::Wake() {
  if (done_ || !started_) return;
  woken_ = true;
  // Only the call that flips blocked_ wakes the runner, so repeated Wakes while unblocked post
  // nothing more.
  if (blocked_.exchange(false)) GetRunner()->WakeTasks();
}

std::string Task::GetStateName(int state) const {
  switch (state) {
    case STATE_BLOCKED: return "BLOCKED";
    case STATE_INIT: return "INIT";
    case STATE_START: return "START";
    case STATE_DONE: return "DONE";
    case STATE_ERROR: return "ERROR";
    case STATE_RESPONSE: return "RESPONSE";
  }
  return "??";
}

int Task::Process(int state) {
  switch (state) {
    case STATE_INIT: return STATE_START;
    case STATE_START: return ProcessStart();
    case STATE_RESPONSE: return ProcessResponse();
    case STATE_DONE:
    case STATE_ERROR: return STATE_BLOCKED;
  }
  // Any state not listed here, including those from STATE_NEXT up, ends the task in error unless a
  // derived Process handles it.
  return STATE_ERROR;
}

bool Task::TimedOut() {
  return timeout_seconds_ > 0 && timeout_time_ != 0 && !timeout_suspended_ &&
         GetRunner()->CurrentTime() >= timeout_time_;
}

void Task::set_timeout_seconds(int timeout_seconds) {
  timeout_seconds_ = timeout_seconds;
  ResetTimeout();
}

void Task::ResetTimeout() {
  int64 previous = timeout_time_;
  if (timeout_seconds_ > 0 && !timeout_suspended_ && started_ && !done_) {
    // Multiplied in 64 bits: 30 seconds at time 5000 gives a deadline of 35000.
    timeout_time_ = GetRunner()->CurrentTime() + static_cast<int64>(timeout_seconds_) * 1000;
  } else {
    timeout_time_ = 0;
  }
  GetRunner()->UpdateTaskTimeout(this, previous);
}

void Task::ClearTimeout() {
  int64 previous = timeout_time_;
  timeout_time_ = 0;
  GetRunner()->UpdateTaskTimeout(this, previous);
}

void Task::SuspendTimeout() {
  if (!timeout_suspended_) {
    timeout_suspended_ = true;
    ClearTimeout();
  }
}

void Task::ResumeTimeout() {
  if (timeout_suspended_) {
    timeout_suspended_ = false;
    ResetTimeout();
  }
}

void Task::HandleTimeout() {
  ClearTimeout();
  SignalTimeout();
  // A SignalTimeout handler may have ended the task already.
  if (done_) return;
  int next = OnTimeout();
  if (next == STATE_DONE) {
    Finish(false);
  } else if (next == STATE_ERROR) {
    Finish(true);
  } else if (next != STATE_BLOCKED) {
    // Any other returned state resumes stepping from it; STATE_BLOCKED leaves the task as it was.
    state_ = next;
    blocked_ = false;
  }
}

}  // namespace talk_base
