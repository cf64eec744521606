// A step-wise job run by a TaskRunner.
//
// A task moves between states: Process(state) returns the next state, or
// STATE_BLOCKED to wait for Wake(). It starts in STATE_INIT, goes to
// STATE_START (ProcessStart) and usually to STATE_RESPONSE (ProcessResponse)
// or its own states from STATE_NEXT up; STATE_DONE and STATE_ERROR end it.
// A finished task aborts its children; the runner deletes finished tasks.
#ifndef TALK_BASE_TASK_H_
#define TALK_BASE_TASK_H_

#include <atomic>
#include <string>

#include "talk/base/sigslot.h"
#include "talk/base/taskparent.h"

namespace talk_base {

// Lives on its runner's thread, except Wake and Start, which may come from
// any thread that the runner's WakeTasks serves.
class Task : public TaskParent {
 public:
  explicit Task(TaskParent* parent);
  ~Task() override;

  int32 unique_id() const { return unique_id_; }

  void Start();
  void Step();
  int GetState() const { return state_; }
  bool HasError() const { return error_; }
  bool Blocked() const { return blocked_; }
  bool IsDone() const { return done_; }
  int64 ElapsedTime();

  // Ends the task (and its children) without error; the runner is woken
  // unless nowake.
  void Abort(bool nowake = false);

  bool TimedOut();
  int64 timeout_time() const { return timeout_time_; }
  int timeout_seconds() const { return timeout_seconds_; }
  // Arms (seconds > 0) or disarms the time-out; it restarts at each step
  // that does not block.
  void set_timeout_seconds(int timeout_seconds);

  sigslot::signal0<> SignalTimeout;

  // Unblocks the task and wakes the runner.
  void Wake();

 protected:
  enum {
    STATE_BLOCKED = -1,
    STATE_INIT = 0,
    STATE_START = 1,
    STATE_DONE = 2,
    STATE_ERROR = 3,
    STATE_RESPONSE = 4,
    STATE_NEXT = 5  // first state of a derived task
  };

  virtual std::string GetStateName(int state) const;
  virtual int Process(int state);
  // Called once when the task finishes; overrides must call this one.
  virtual void Stop();
  virtual int ProcessStart() = 0;
  virtual int ProcessResponse() { return STATE_DONE; }

  void ResetTimeout();
  void ClearTimeout();
  void SuspendTimeout();
  void ResumeTimeout();

  // Called after SignalTimeout when the time-out expires; the task ends in
  // the state it returns (STATE_ERROR by default).
  virtual int OnTimeout() { return STATE_ERROR; }

 private:
  friend class TaskRunner;
  void HandleTimeout();
  void Finish(bool error);

  int state_ = STATE_INIT;
  std::atomic<bool> blocked_{true};  // a task runs only once started
  std::atomic<bool> done_{false};
  std::atomic<bool> woken_{false};
  bool aborted_ = false;
  bool busy_ = false;
  bool error_ = false;
  std::atomic<bool> started_{false};
  int64 start_time_ = 0;
  std::atomic<int64> timeout_time_{0};  // read by the runner under its lock
  int timeout_seconds_ = 0;
  bool timeout_suspended_ = false;
  int32 unique_id_;
};

}  // namespace talk_base

#endif  // TALK_BASE_TASK_H_
