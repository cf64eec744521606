// A TaskRunner that runs its tasks on one Thread.
#ifndef TALK_BASE_THREADTASKRUNNER_H_
#define TALK_BASE_THREADTASKRUNNER_H_

#include "talk/base/messagehandler.h"
#include "talk/base/taskrunner.h"

namespace talk_base {

class Thread;

// WakeTasks posts to the thread, from any thread; tasks run there, and time-
// outs fire there without another wake-up. Delete it on that thread.
class ThreadTaskRunner : public TaskRunner, public MessageHandler {
 public:
  explicit ThreadTaskRunner(Thread* thread);
  ~ThreadTaskRunner() override;

  void WakeTasks() override;
  int64 CurrentTime() override;
  void OnMessage(Message* msg) override;

  Thread* thread() const { return thread_; }

 protected:
  void OnTimeoutChange() override;

 private:
  Thread* thread_;
};

}  // namespace talk_base

#endif  // TALK_BASE_THREADTASKRUNNER_H_
