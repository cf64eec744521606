// The root of a task tree: owns every task in it and runs them.
#ifndef TALK_BASE_TASKRUNNER_H_
#define TALK_BASE_TASKRUNNER_H_

#include <atomic>
#include <mutex>
#include <vector>

#include "talk/base/basictypes.h"
#include "talk/base/sigslot.h"
#include "talk/base/taskparent.h"

namespace talk_base {

class Task;

// Lives on one thread: RunTasks and the tasks run there. WakeTasks must get
// RunTasks called there soon (for example by posting to that thread).
class TaskRunner : public TaskParent, public sigslot::has_slots<> {
 public:
  TaskRunner();
  // Aborts and deletes every task still attached.
  ~TaskRunner() override;

  virtual void WakeTasks() = 0;
  // Milliseconds on any monotonic clock; task time-outs are measured on it.
  virtual int64 CurrentTime() = 0;

  void StartTask(Task* task);
  // Steps every unblocked task until all are blocked or done, fires expired
  // time-outs, then deletes finished tasks.
  void RunTasks();
  // Fires expired time-outs only.
  void PollTasks();

  // The earliest armed time-out (0: none).
  int64 next_task_timeout() const { return next_timeout_; }
  void UpdateTaskTimeout(Task* task, int64 previous_task_timeout_time);

 protected:
  // The earliest time-out changed; override to schedule a RunTasks for it.
  virtual void OnTimeoutChange() {}

 private:
  friend class Task;
  friend class TaskParent;
  void AddTask(Task* task);
  void CheckTimeouts();
  void RecalcNextTimeout();

  // Guards the tree's structure (task list, children sets): tasks may be
  // created and started on another thread than the one running them.
  std::recursive_mutex tree_mutex_;
  std::vector<Task*> tasks_;
  bool running_ = false;
  bool rerun_ = false;
  bool destroying_ = false;
  std::atomic<int64> next_timeout_{0};
};

}  // namespace talk_base

#endif  // TALK_BASE_TASKRUNNER_H_
