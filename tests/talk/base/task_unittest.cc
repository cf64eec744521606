/*
 * Tests Task's life cycle under a ThreadTaskRunner: the start and response steps, blocking until
 * Wake, finishing, aborting, timeouts, and how a parent's end takes its children down. TwoStepTask
 * appends each step and its own deletion to a global log, which TaskTest points at its vector in
 * SetUp and clears in TearDown. Tests allocate tasks with new, hand them to a parent, and never
 * delete them; the runner or parent does. The last two tests drive the runner on a separate Thread
 * and check that tasks run there and that a wake sent during a step is kept.
 */
#include "talk/base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "talk/base/taskrunner.h"
#include "talk/base/thread.h"
#include "talk/base/threadtaskrunner.h"
#include "talk_test_util.h"

namespace {

using talk_base::Task;
using talk_base::TaskParent;
using talk_base::Thread;

// Only the destructor checks this for null, so a TwoStepTask may be deleted with no log set but
// must not run a step then.
std::vector<std::string>* g_log = nullptr;

// Waits for one Wake() between start and response; logs its steps.
class TwoStepTask : public Task {
 public:
  TwoStepTask(TaskParent* parent, std::string name) : Task(parent), name_(std::move(name)) {}
  ~TwoStepTask() override {
    if (g_log) g_log->push_back(name_ + ":deleted");
  }
  // Moves straight to the response state; the runner calls ProcessResponse next.
  int ProcessStart() override {
    g_log->push_back(name_ + ":start");
    return STATE_RESPONSE;
  }
  int ProcessResponse() override {
    // Returning STATE_BLOCKED before Poke keeps the state at response, so the same step runs again
    // after the next Wake.
    if (!woken_) return STATE_BLOCKED;
    g_log->push_back(name_ + ":response");
    // fail_ chooses an error end, which the parent test uses to finish a parent that still has
    // live children.
    return fail_ ? STATE_ERROR : STATE_DONE;
  }
  // Sets the flags before Wake, so the step that the wake schedules sees them.
  void Poke(bool fail = false) {
    woken_ = true;
    fail_ = fail;
    Wake();
  }
  using Task::STATE_DONE;
  using Task::STATE_ERROR;
  using Task::STATE_RESPONSE;

 protected:
  // Logs before the base Stop; the expected log shows Stop running after the final step and before
  // deletion.
  void Stop() override {
    g_log->push_back(name_ + ":stop");
    Task::Stop();
  }

 private:
  std::string name_;
  bool woken_ = false;
  bool fail_ = false;
};

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log = &log_;
    self_ = talk_base::ThreadManager::WrapCurrentThread();
    runner_ = std::make_unique<talk_base::ThreadTaskRunner>(self_);
  }
  void TearDown() override {
    // Resets the runner while g_log still points at log_, so tasks it deletes can still log.
    runner_.reset();
    talk_base::ThreadManager::UnwrapCurrentThread();
    g_log = nullptr;
  }
  bool Logged(const std::string& line) {
    for (auto& l : log_)
      if (l == line) return true;
    return false;
  }
  std::vector<std::string> log_;
  Thread* self_ = nullptr;
  std::unique_ptr<talk_base::ThreadTaskRunner> runner_;
};

TEST_F(TaskTest, RunsToResponseBlocksUntilWokenThenFinishesAndIsDeleted) {
  auto* task = new TwoStepTask(runner_.get(), "t");
  EXPECT_EQ(task->GetState(), 0);  // STATE_INIT
  task->Start();
  ASSERT_TRUE(talk_test::PumpUntil(self_, [&] { return Logged("t:start"); }));
  // Blocked because ProcessResponse ran once and found no wake.
  EXPECT_TRUE(task->Blocked());
  EXPECT_EQ(task->GetState(), TwoStepTask::STATE_RESPONSE);
  // A blocked task still counts as a live child.
  EXPECT_FALSE(runner_->AllChildrenDone());
  task->Poke();
  ASSERT_TRUE(talk_test::PumpUntil(self_, [&] { return Logged("t:deleted"); }));
  EXPECT_EQ(log_, (std::vector<std::string>{"t:start", "t:response", "t:stop", "t:deleted"}));
  EXPECT_TRUE(runner_->AllChildrenDone());
}

TEST_F(TaskTest, FinishedParentAbortsItsChildrenAndErrorsReachTheParent) {
  auto* parent = new TwoStepTask(runner_.get(), "p");
  // Each child is parented by the task above it, not by the runner.
  auto* child = new TwoStepTask(parent, "c");
  auto* grandchild = new TwoStepTask(child, "g");
  parent->Start();
  child->Start();
  grandchild->Start();
  ASSERT_TRUE(talk_test::PumpUntil(self_, [&] { return Logged("g:start"); }));
  EXPECT_FALSE(parent->AllChildrenDone());
  // Only the parent is woken; the child and grandchild are still blocked in their response step.
  parent->Poke(/*fail=*/true);
  ASSERT_TRUE(talk_test::PumpUntil(self_, [&] { return Logged("p:deleted"); }));
  EXPECT_TRUE(Logged("c:stop"));
  EXPECT_TRUE(Logged("g:stop"));
  EXPECT_TRUE(Logged("c:deleted"));
  EXPECT_TRUE(Logged("g:deleted"));
  // The child was stopped without ever running its response step.
  EXPECT_FALSE(Logged("c:response"));
  // The parent's error end is visible at the runner.
  EXPECT_TRUE(runner_->AnyChildError());
  EXPECT_TRUE(runner_->AllChildrenDone());
}

TEST_F(TaskTest, AbortEndsATaskWithoutErrorAndUnstartedTasksDieWithTheRunner) {
  auto* task = new TwoStepTask(runner_.get(), "a");
  // Never started and not kept anywhere; only the runner's destruction deletes it.
  new TwoStepTask(runner_.get(), "never-started");
  task->Start();
  ASSERT_TRUE(talk_test::PumpUntil(self_, [&] { return Logged("a:start"); }));
  task->Abort();
  ASSERT_TRUE(talk_test::PumpUntil(self_, [&] { return Logged("a:deleted"); }));
  // Abort ends the task without setting the error flag.
  EXPECT_FALSE(runner_->AnyChildError());
  runner_.reset();
  EXPECT_TRUE(Logged("never-started:deleted"));
}

TEST_F(TaskTest, TimeoutSignalsAndEndsTheTaskInErrorWithoutAnotherWake) {
  struct Watcher : sigslot::has_slots<> {
    bool fired = false;
    void On() { fired = true; }
  } watcher;
  // Blocks from its first step and is never woken, so only the timeout can end it.
  struct Blocker : Task {
    explicit Blocker(TaskParent* p) : Task(p) {}
    int ProcessStart() override { return STATE_BLOCKED; }
  };
  auto* task = new Blocker(runner_.get());
  task->SignalTimeout.connect(&watcher, &Watcher::On);
  // One second, well inside PumpUntil's 15 second deadline.
  task->set_timeout_seconds(1);
  task->Start();
  ASSERT_TRUE(talk_test::PumpUntil(self_, [&] { return watcher.fired; }));
  // The timeout also ends the task, and in error.
  ASSERT_TRUE(talk_test::PumpUntil(self_, [&] { return runner_->AllChildrenDone(); }));
  EXPECT_TRUE(runner_->AnyChildError());
}

class CountingTask : public Task {
 public:
  // Counts its run and counts again if that run is not on the expected thread; both counters are
  // atomics because the test thread reads them.
  CountingTask(TaskParent* parent, Thread* expected, std::atomic<int>* done,
               std::atomic<int>* wrong)
      : Task(parent), expected_(expected), done_(done), wrong_(wrong) {}
  int ProcessStart() override {
    if (!expected_->IsCurrent()) ++*wrong_;
    ++*done_;
    return STATE_DONE;
  }

 private:
  Thread* expected_;
  std::atomic<int>* done_;
  std::atomic<int>* wrong_;
};

TEST(ThreadTaskRunnerTest, TasksMadeAndStartedOnAnotherThreadRunOnTheRunnersThread) {
  Thread engine;
  ASSERT_TRUE(engine.Start());
  auto runner = std::make_unique<talk_base::ThreadTaskRunner>(&engine);
  std::atomic<int> done{0}, wrong{0};
  const int kTasks = 300;
  // The way stanza senders start tasks from the host's thread.
  for (int i = 0; i < kTasks; ++i) (new CountingTask(runner.get(), &engine, &done, &wrong))->Start();
  // Wrapped only to drive PumpUntil; the tasks themselves run on engine.
  Thread* self = talk_base::ThreadManager::WrapCurrentThread();
  ASSERT_TRUE(talk_test::PumpUntil(self, [&] { return done.load() == kTasks; }));
  EXPECT_EQ(wrong.load(), 0);
  // Deleted on its thread, after the tasks it owns.
  struct Deleter : talk_base::MessageHandler {
    std::unique_ptr<talk_base::ThreadTaskRunner> runner;
    std::atomic<bool> gone{false};
    void OnMessage(talk_base::Message*) override {
      runner.reset();
      gone = true;
    }
  } deleter;
  deleter.runner = std::move(runner);
  // Posting the deleter makes the runner's destruction happen on engine.
  engine.Post(&deleter);
  ASSERT_TRUE(talk_test::PumpUntil(self, [&] { return deleter.gone.load(); }));
  engine.Stop();
  talk_base::ThreadManager::UnwrapCurrentThread();
}

// Its first response step reads the flag, then lets the test thread wake it
// while the step is still running: the wake that would be lost.
class RacingTask : public Task {
 public:
  explicit RacingTask(TaskParent* parent) : Task(parent) {}
  int ProcessStart() override { return STATE_RESPONSE; }
  int ProcessResponse() override {
    // Read before the exchange with the test thread, so on the first pass ready is false even
    // though the test sets the flag during this step.
    bool ready = flag.load();
    // Only the first response step waits; later steps just check the flag.
    if (!in_step_once_) {
      in_step_once_ = true;
      std::unique_lock<std::mutex> lock(mutex);
      in_step = true;
      cv.notify_all();
      // Waits for the test to call Wake; the 10 second limit keeps engine from hanging if it never
      // does.
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return woken_during_step; });
    }
    // seen reaches 1 only if another step runs after the flag was set, which needs the mid-step
    // wake to survive.
    if (ready) ++seen;
    return STATE_BLOCKED;  // stays alive: the test thread still holds it
  }
  std::atomic<bool> flag{false};
  std::atomic<int> seen{0};
  std::mutex mutex;
  std::condition_variable cv;
  // in_step and woken_during_step are guarded by mutex.
  bool in_step = false;
  bool woken_during_step = false;

 private:
  bool in_step_once_ = false;
};

TEST(ThreadTaskRunnerTest, AWakeFromAnotherThreadDuringAStepIsNotLost) {
  Thread engine;
  ASSERT_TRUE(engine.Start());
  // Raw pointers: the runner is deleted by hand once the engine stops.
  auto* runner = new talk_base::ThreadTaskRunner(&engine);
  auto* task = new RacingTask(runner);
  task->Start();
  {
    // Holds the mutex across the flag, Wake and notify, so the task's wait can only return after
    // Wake was called.
    std::unique_lock<std::mutex> lock(task->mutex);
    ASSERT_TRUE(task->cv.wait_for(lock, std::chrono::seconds(15), [&] { return task->in_step; }));
    task->flag = true;
    // Called from the test thread while the task's first response step is still running on engine.
    task->Wake();
    task->woken_during_step = true;
    task->cv.notify_all();
  }
  Thread* self = talk_base::ThreadManager::WrapCurrentThread();
  EXPECT_TRUE(talk_test::PumpUntil(self, [&] { return task->seen.load() == 1; }));
  engine.Stop();  // the runner and its task go here, with the engine idle
  delete runner;
  talk_base::ThreadManager::UnwrapCurrentThread();
}

}  // namespace
