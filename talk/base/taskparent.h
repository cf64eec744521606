// The parent side of the task tree.
#ifndef TALK_BASE_TASKPARENT_H_
#define TALK_BASE_TASKPARENT_H_

#include <set>

#include "talk/base/basictypes.h"

namespace talk_base {

class Task;
class TaskRunner;

// Lives on its runner's thread.
class TaskParent {
 public:
  TaskParent(Task* derived_instance, TaskParent* parent);
  explicit TaskParent(TaskRunner* derived_instance);
  virtual ~TaskParent();

  TaskParent* GetParent() { return parent_; }
  TaskRunner* GetRunner() { return runner_; }

  // True when no child is still running (finished children have left).
  bool AllChildrenDone();
  bool AnyChildError() const { return child_error_; }
  void AbortAllChildren();

 protected:
  // A child has finished: it leaves the parent.
  void OnStopped(Task* task);
  void AddChild(Task* child);

 private:
  friend class Task;
  TaskParent* parent_;
  TaskRunner* runner_;
  bool child_error_ = false;
  std::set<Task*> children_;
};

}  // namespace talk_base

#endif  // TALK_BASE_TASKPARENT_H_
