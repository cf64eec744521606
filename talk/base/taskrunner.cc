#include "talk/base/taskrunner.h"

#include <algorithm>

#include "talk/base/common.h"
#include "talk/base/task.h"

namespace talk_base {

TaskRunner::TaskRunner() : TaskParent(this) {}

TaskRunner::~TaskRunner() {
  destroying_ = true;
  AbortAllChildren();
  std::vector<Task*> tasks;
  {
    std::lock_guard<std::recursive_mutex> lock(tree_mutex_);
    tasks.swap(tasks_);
  }
  // Tasks that were never children of a running parent may still be open.
  for (Task* t : tasks) t->Abort(true);
  for (Task* t : tasks) delete t;
}

void TaskRunner::AddTask(Task* task) {
  std::lock_guard<std::recursive_mutex> lock(tree_mutex_);
  tasks_.push_back(task);
}

void TaskRunner::StartTask(Task* task) { task->Start(); }

void TaskRunner::RunTasks() {
  // A task that makes the runner run again from inside a step gets another
  // pass of the outer run instead.
  if (running_) {
    rerun_ = true;
    return;
  }
  running_ = true;
  CheckTimeouts();
  do {
    rerun_ = false;
    bool did_run = true;
    while (did_run) {
      did_run = false;
      std::vector<Task*> snapshot;
      {
        std::lock_guard<std::recursive_mutex> lock(tree_mutex_);
        snapshot = tasks_;
      }
      for (Task* t : snapshot) {
        while (!t->Blocked() && !t->IsDone()) {
          t->Step();
          did_run = true;
        }
      }
    }
  } while (rerun_);

  std::vector<Task*> doomed;
  {
    std::lock_guard<std::recursive_mutex> lock(tree_mutex_);
    auto mid = std::stable_partition(tasks_.begin(), tasks_.end(),
                                     [](Task* t) { return !t->IsDone(); });
    doomed.assign(mid, tasks_.end());
    tasks_.erase(mid, tasks_.end());
  }
  for (Task* t : doomed) delete t;
  running_ = false;
  UpdateTaskTimeout(nullptr, 0);
}

void TaskRunner::PollTasks() {
  if (running_) return;
  CheckTimeouts();
}

void TaskRunner::CheckTimeouts() {
  std::vector<Task*> snapshot;
  {
    std::lock_guard<std::recursive_mutex> lock(tree_mutex_);
    snapshot = tasks_;
  }
  for (Task* t : snapshot) {
    if (!t->IsDone() && t->TimedOut()) t->HandleTimeout();
  }
}

void TaskRunner::UpdateTaskTimeout(Task* task, int64 previous_task_timeout_time) {
  if (destroying_) return;
  bool changed;
  {
    std::lock_guard<std::recursive_mutex> lock(tree_mutex_);
    int64 previous = next_timeout_;
    // The walk below is one step per task in the tree. A task that had and
    // has no deadline, or whose old one was not the earliest and whose new
    // one is none or no earlier, leaves the earliest as it was: most steps
    // are of that kind.
    if (task) {
      const int64 old = previous_task_timeout_time;
      const int64 now = task->timeout_time();
      if (old == 0 && now == 0) return;
      if (old != previous && (now == 0 || (previous != 0 && now >= previous))) return;
    }
    RecalcNextTimeout();
    changed = previous != next_timeout_;
  }
  if (changed) OnTimeoutChange();
}

void TaskRunner::RecalcNextTimeout() {
  std::lock_guard<std::recursive_mutex> lock(tree_mutex_);
  int64 next = 0;
  for (Task* t : tasks_) {
    if (!t->IsDone() && t->timeout_time() != 0 && (next == 0 || t->timeout_time() < next))
      next = t->timeout_time();
  }
  next_timeout_ = next;
}

}  // namespace talk_base
