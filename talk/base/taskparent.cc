/*
 * Keeps each parent's set of running children under the runner's tree lock: a task joins its
 * parent's set when constructed and leaves it when it finishes.
 */
#include "talk/base/taskparent.h"

#include <mutex>
#include <vector>

#include "talk/base/common.h"
#include "talk/base/task.h"
#include "talk/base/taskrunner.h"

namespace talk_base {

TaskParent::TaskParent(Task* derived_instance, TaskParent* parent)
    : parent_(parent), runner_(parent->GetRunner()) {
  parent->AddChild(derived_instance);
}

TaskParent::TaskParent(TaskRunner* derived_instance) : parent_(nullptr), runner_(derived_instance) {}

TaskParent::~TaskParent() = default;

bool TaskParent::AllChildrenDone() {
  std::lock_guard<std::recursive_mutex> lock(runner_->tree_mutex_);
  for (Task* t : children_)
    if (!t->IsDone()) return false;
  return true;
}

void TaskParent::AbortAllChildren() {
  std::vector<Task*> children;
  {
    std::lock_guard<std::recursive_mutex> lock(runner_->tree_mutex_);
    children.assign(children_.begin(), children_.end());
  }
  // Aborting over a copy matters because each abort removes the child from children_ through
  // OnStopped.
  for (Task* t : children) t->Abort(true);
}

void TaskParent::OnStopped(Task* task) {
  std::lock_guard<std::recursive_mutex> lock(runner_->tree_mutex_);
  // The error flag stays set after the failed child leaves.
  if (task->HasError()) child_error_ = true;
  children_.erase(task);
}

void TaskParent::AddChild(Task* child) {
  std::lock_guard<std::recursive_mutex> lock(runner_->tree_mutex_);
  children_.insert(child);
}

}  // namespace talk_base
